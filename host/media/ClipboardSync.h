#pragma once
// The clipboard watcher and applier ("zelto.clipboard"). While started it hands each new local
// content to the `Broadcast` it was made with, looking at the clipboard at most once a second and
// only after it changed.
//
// Threads: every call from any thread (the connections' queues, the runtime at start and stop).
// `start`, `stop` and `apply` return at once; `currentPayload` reads the clipboard on the
// caller's queue. Polls and applies run on the sync's queue, which is where `Broadcast` is called;
// `Listening` is asked there too.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kit/models/MediaRecords.h"

namespace zelto {

class ClipboardSync {
public:
    using Broadcast = std::function<void(const ClipboardPayload&)>;
    // Whether a broadcast now would reach anyone; any thread, never waits.
    using Listening = std::function<bool()>;
    // How the host makes its clipboard: from where new local contents go, and whether anyone is
    // there to receive them.
    using Factory = std::function<std::shared_ptr<ClipboardSync>(Broadcast, Listening)>;

    virtual ~ClipboardSync() = default;

    // Starts watching: a change is looked at on the next whole second after start(). No failure.
    virtual void start() = 0;
    // Stops watching; safe from any thread.
    virtual void stop() = 0;
    // Asynchronously writes the payload to the clipboard; no reply.
    virtual void apply(const ClipboardPayload& payload) = 0;
    // Synchronously, on the caller's queue: the clipboard's text, else its image as PNG of at most
    // 5,242,880 bytes, else nothing.
    virtual std::optional<ClipboardPayload> currentPayload() = 0;

protected:
    // Empty `broadcast`: new contents are not sent. Empty `listening`: someone always is.
    explicit ClipboardSync(Broadcast broadcast = nullptr, Listening listening = nullptr)
        : broadcast_(std::move(broadcast)), listening_(std::move(listening)) {}
    bool anyoneListening() const { return !listening_ || listening_(); }
    // On the poller's queue.
    void broadcast(const ClipboardPayload& payload) const {
        if (broadcast_)
            broadcast_(payload);
    }

private:
    const Broadcast broadcast_;
    const Listening listening_;
};

} // namespace zelto
