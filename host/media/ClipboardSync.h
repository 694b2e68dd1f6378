#pragma once
// The clipboard poller and applier ("zelto.clipboard"). While started it looks at the clipboard
// once a second and hands each new local content to the `Broadcast` it was made with.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kit/models/MediaRecords.h"

namespace zelto {

class ClipboardSync {
public:
    using Broadcast = std::function<void(const ClipboardPayload&)>;
    // How the host makes its clipboard: from where new local contents go.
    using Factory = std::function<std::shared_ptr<ClipboardSync>(Broadcast)>;

    virtual ~ClipboardSync() = default;

    // Starts the once-a-second poll (first poll after 1 s). No failure.
    virtual void start() = 0;
    // Cancels the poll; safe from any thread.
    virtual void stop() = 0;
    // Asynchronously writes the payload to the clipboard; no reply.
    virtual void apply(const ClipboardPayload& payload) = 0;
    // Synchronously, on the caller's queue: the clipboard's text, else its image as PNG of at most
    // 5,242,880 bytes, else nothing.
    virtual std::optional<ClipboardPayload> currentPayload() = 0;

protected:
    // Empty `broadcast`: new contents are not sent.
    explicit ClipboardSync(Broadcast broadcast = nullptr) : broadcast_(std::move(broadcast)) {}
    // On the poller's queue.
    void broadcast(const ClipboardPayload& payload) const {
        if (broadcast_)
            broadcast_(payload);
    }

private:
    const Broadcast broadcast_;
};

} // namespace zelto
