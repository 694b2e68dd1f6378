#pragma once
// The clipboard of a Wayland compositor that offers data control (zwlr_data_control_manager_v1:
// wlroots compositors such as sway, and kwin), as a connection and thread of our own show it: the
// only place that speaks the data-control protocol; DataControlPasteboard turns it into a
// Pasteboard (a ClipboardSession of its own). The owner's types are always known.
//
// - Owner changes: every other program's copy moves the change count by one and records the
//   owner's types; SelectionChanges tells those from the echo of our own, which own() counts.
// - Offering: own() sets the selection to a data source of ours; each request is written to its
//   pipe without blocking the thread (at most kSendTimeout without progress), until another
//   program copies.
// - Reading: read() asks the selection for one type and hands back the pipe's read end; the
//   caller reads it on its own thread, so a slow owner never holds up the Wayland thread.
// - A compositor that goes away ends the session: reads answer nothing at once, own() changes
//   nothing.
//
// Threads: the Wayland thread "zelto.clipwl" owns the connection. Public calls may come from any
// thread, as a ThreadedClipboardSession's: own() and read() wait for the Wayland thread (never on
// a program's answer).
#include <memory>

#include "host/platform/wayland/ThreadedClipboardSession.h"

namespace zelto {

class DataControlSession final : public ThreadedClipboardSession {
public:
    // Connects to the session's compositor (WAYLAND_DISPLAY) and starts the Wayland thread.
    // Throws PasteboardError when there is no compositor, it offers no data control or no seat.
    static std::unique_ptr<DataControlSession> open();
    // Whether the session's compositor offers data control (one roundtrip on a connection of its
    // own; false without a compositor).
    static bool offered();

    struct Impl;

private:
    using ThreadedClipboardSession::ThreadedClipboardSession;
};

} // namespace zelto
