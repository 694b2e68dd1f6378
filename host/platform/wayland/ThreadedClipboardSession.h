#pragma once
// What every clipboard session of ours shares, whatever its compositor speaks: an event thread of
// its own that alone talks to the compositor (the backend's ClipboardEngine runs there), an inbox
// that hands that thread its commands, and the owner board the thread keeps for every other thread
// to read. changeCount() and owner() answer from the board at once; own() and read() run on the
// event thread and wait for its answer; a session whose event thread has ended answers at once
// (no change, nothing to read). GnomeClipboardSession and DataControlSession are the backends.
//
// Threads: the public calls from any thread; the engine's own() and read(), and everything the
// backend does with its compositor, on the event thread; the engine's fields are set up on the
// opening thread before the event thread starts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/base/OwnedFd.h"
#include "host/platform/linux/CommandInbox.h"
#include "host/platform/wayland/ClipboardSession.h"
#include "host/platform/wayland/OwnerBoard.h"

namespace zelto {

// A backend's side of a session: what runs on its event thread.
class ClipboardEngine {
public:
    virtual ~ClipboardEngine() = default;

    // Event thread only: ClipboardSession's own() and read(), done.
    virtual std::int64_t own(waylandclipboard::Offer offer) = 0;
    virtual OwnedFd read(const std::string& mimeType) = 0;

    // Starts the event thread, named `name` (a string literal), with SIGPIPE blocked on it, on
    // run(). Throws PasteboardError when the inbox has no eventfd.
    void startThread(const char* name);

    // Refuses commands once the event thread has ended: they would never run.
    CommandInbox inbox;
    std::thread thread;
    // Set when the session closes; the event thread ends once it sees it.
    std::atomic<bool> stopping{false};
    OwnerBoard board;

private:
    // The event thread's loop, until `stopping` or the compositor goes; then the inbox finishes.
    virtual void run() = 0;
};

class ThreadedClipboardSession : public ClipboardSession {
public:
    // How long a write of ours to a reader's pipe may go without progress before it is dropped.
    static constexpr std::chrono::seconds kSendTimeout{5};

    // Stops the event thread and joins it; the engine goes after it.
    ~ThreadedClipboardSession() override;

    ThreadedClipboardSession(const ThreadedClipboardSession&) = delete;
    ThreadedClipboardSession& operator=(const ThreadedClipboardSession&) = delete;

    std::int64_t changeCount() const override;
    void onChange(std::function<void()> callback) override;
    Owner owner() const override;
    std::int64_t own(waylandclipboard::Offer offer) override;
    OwnedFd read(const std::string& mimeType) override;

protected:
    // `engine` with its event thread started.
    explicit ThreadedClipboardSession(std::unique_ptr<ClipboardEngine> engine);

private:
    std::unique_ptr<ClipboardEngine> engine_;
};

} // namespace zelto
