#pragma once
// A clipboard sync made on a queue of its own ("zelto.clipboard.open") rather than by whoever
// builds the host: opening the desktop's clipboard can take seconds (kwin admits a granted
// program slowly), and the host is built before it listens. Every call acts on the sync once it
// is made, in call order: start, stop and apply are queued behind the making, and
// currentPayload waits for it.
//
// Threads: every call from any thread. start, stop and apply return at once and reach the made
// sync on this object's queue; currentPayload waits for the making, then reads on the caller's
// queue as the made sync does. The made sync calls its broadcast on its own queue.
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "host/base/SerialQueue.h"
#include "host/media/ClipboardSync.h"
#include "kit/models/MediaRecords.h"

namespace zelto {

class DeferredClipboardSync final : public ClipboardSync {
public:
    // Makes the sync. Null, or an exception: the clipboard stays silent (StandInClipboardSync).
    using Maker = std::function<std::shared_ptr<ClipboardSync>()>;

    explicit DeferredClipboardSync(Maker make);
    ~DeferredClipboardSync() override;

    void start() override;
    void stop() override;
    void apply(const ClipboardPayload& payload) override;
    std::optional<ClipboardPayload> currentPayload() override;

private:
    std::shared_future<std::shared_ptr<ClipboardSync>> made_;
    SerialQueue queue_{"zelto.clipboard.open"};
};

} // namespace zelto
