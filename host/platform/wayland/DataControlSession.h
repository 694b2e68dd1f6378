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
// thread: changeCount() reads an atomic, owner() takes a snapshot under a mutex, own() and read()
// post to the Wayland thread and wait for it (never on a program's answer).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/platform/wayland/ClipboardSession.h"

namespace zelto {

class DataControlSession final : public ClipboardSession {
public:
    static constexpr std::chrono::seconds kSendTimeout{5};

    // Connects to the session's compositor (WAYLAND_DISPLAY) and starts the Wayland thread.
    // Throws PasteboardError when there is no compositor, it offers no data control or no seat.
    static std::unique_ptr<DataControlSession> open();
    // Whether the session's compositor offers data control (one roundtrip on a connection of its
    // own; false without a compositor).
    static bool offered();
    // Withdraws our offer, if any, and joins the Wayland thread.
    ~DataControlSession() override;

    DataControlSession(const DataControlSession&) = delete;
    DataControlSession& operator=(const DataControlSession&) = delete;

    std::int64_t changeCount() const override;
    void onChange(std::function<void()> callback) override;
    Owner owner() const override;
    std::int64_t own(waylandclipboard::Offer offer) override;
    OwnedFd read(const std::string& mimeType) override;

    struct Impl;

private:
    explicit DataControlSession(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

} // namespace zelto
