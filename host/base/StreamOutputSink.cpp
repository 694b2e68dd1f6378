#include "host/base/StreamOutputSink.h"

#include <algorithm>
#include <chrono>

#include "host/base/Guarded.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

// A channel that is only a name for its sink: every frame goes straight to the sink, and the
// sink's own unsent bytes are the channel's queue. For sinks that keep no queues of their own.
class PassThroughChannel final : public SinkChannel {
public:
    explicit PassThroughChannel(StreamOutputSink& sink) : sink_(sink), lastDrain_(nowMicros()) {}

    void sendFrame(FrameType type, Bytes payload, bool droppable) override {
        sink_.sendFrame(type, std::move(payload), droppable);
    }
    void sendFrames(FrameType type, std::vector<Bytes> payloads, bool droppable) override {
        sink_.sendFrames(type, std::move(payloads), droppable);
    }
    void sendVideo(VideoPacket packet, bool droppable) override {
        sink_.sendVideo(std::move(packet), droppable);
    }
    void send(const ControlMessage& message) override { sink_.send(message); }

    std::int64_t window() override { return sink_.bulkWindow(); }
    std::int64_t room() override { return sink_.bulkWindow() - sink_.unsentBytes(); }
    std::int64_t queuedBytes() override { return sink_.unsentBytes(); }
    void whenRoom(std::int64_t bytes, std::function<void()> resume) override {
        const auto window = sink_.bulkWindow();
        sink_.whenUnsentAtMost(window - std::min(bytes, window), std::move(resume));
    }
    std::int64_t shareRate() override {
        const auto status = sink_.linkStatus();
        return status ? status->drainRate : 0;
    }
    // Seen when asked: the client took bytes if the link delivered more than at the last look,
    // or if fewer wait unsent; nothing waiting counts as now.
    std::int64_t lastDrainMicros() override {
        const auto now = nowMicros();
        const auto unsent = sink_.unsentBytes();
        const auto status = sink_.linkStatus();
        const auto delivered = status ? status->deliveredBytes : 0;
        LockGuard lock(mutex_);
        if (unsent <= 0 || unsent < lastUnsent_ || delivered > lastDelivered_)
            lastDrain_ = now;
        lastUnsent_ = unsent;
        lastDelivered_ = std::max(lastDelivered_, delivered);
        return lastDrain_;
    }

private:
    static std::int64_t nowMicros() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    StreamOutputSink& sink_;
    Mutex mutex_;
    std::int64_t lastDrain_ ZELTO_GUARDED_BY(mutex_);
    std::int64_t lastUnsent_ ZELTO_GUARDED_BY(mutex_) = 0;
    std::int64_t lastDelivered_ ZELTO_GUARDED_BY(mutex_) = 0;
};

} // namespace

std::shared_ptr<SinkChannel> StreamOutputSink::openChannel(SinkChannel::Kind) {
    return std::make_shared<PassThroughChannel>(*this);
}

} // namespace zelto
