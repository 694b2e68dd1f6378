#pragma once
// The desktop clipboard as GNOME's compositor (mutter) shows it to a remote-desktop session of
// our own: a session with no screen-cast stream, started with its clipboard enabled, on a
// session-bus connection and event thread of its own. The only place that speaks mutter's private
// clipboard calls; GnomePasteboard turns it into a Pasteboard (a ClipboardSession of its own).
//
// - Owner changes: each SelectionOwnerChanged of another client moves the change count by one
//   and records the owner's types; the one our own SetSelection causes is not counted again
//   (own() counts it), nor is a change the compositor reported before ours (it is superseded).
// - Offering: own() sets the selection's types; each SelectionTransfer is answered with
//   SelectionWrite, the bytes written to its pipe without blocking the thread (at most
//   kSendTimeout without progress), and SelectionWriteDone.
// - Reading: read() asks SelectionRead for one type and hands back the pipe's read end; the
//   caller reads it on its own thread, so a slow owner never holds up the event thread.
// - A compositor that goes away (its session closed, its bus name gone, the bus itself gone)
//   ends the session: reads answer nothing at once, own() changes nothing.
//
// Threads: the event thread "zelto.clipgnome" owns the bus. Public calls may come from any
// thread, as a ThreadedClipboardSession's: own() and read() wait for the event thread's answer (at
// most kCallTimeout per bus call; a read with no answer within it is none).
#include <chrono>
#include <memory>

#include "host/platform/wayland/ThreadedClipboardSession.h"

namespace zelto {

class GnomeClipboardSession final : public ThreadedClipboardSession {
public:
    static constexpr std::chrono::milliseconds kCallTimeout{1000};

    // Connects to the session bus, creates, starts and enables the clipboard of a remote-desktop
    // session, and starts the event thread. Throws PasteboardError when there is no session bus
    // or the compositor refuses.
    static std::unique_ptr<GnomeClipboardSession> open();

    struct Impl;

private:
    using ThreadedClipboardSession::ThreadedClipboardSession;
};

} // namespace zelto
