// The channel a sink that keeps no queues of its own hands out: its queue and room are the
// sink's, and the last time it saw the client take bytes moves only when the client did.
#include "host/base/StreamOutputSink.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelto {
namespace {

using namespace std::chrono_literals;

class LinkSink final : public StreamOutputSink {
public:
    void send(const ControlMessage&) override {}
    void sendFrame(FrameType, Bytes payload, bool) override {
        unsent += static_cast<std::int64_t>(payload.size());
    }
    void sendVideo(VideoPacket, bool) override {}
    bool isBackpressured() override { return false; }
    std::int64_t unsentBytes() override { return unsent; }
    std::int64_t bulkWindow() override { return 1000; }
    std::optional<LinkStatus> linkStatus() override {
        return LinkStatus{.unsentBytes = unsent, .deliveredBytes = delivered};
    }

    std::int64_t unsent = 0;
    std::int64_t delivered = 0;
};

TEST(PassThroughChannel, CountsTheSinksQueue) {
    LinkSink sink;
    auto channel = sink.openChannel(SinkChannel::Kind::watched);
    channel->sendFrame(FrameType::terminal, Bytes(300), false);
    EXPECT_EQ(channel->queuedBytes(), 300);
    EXPECT_EQ(channel->window(), 1000);
    EXPECT_EQ(channel->room(), 700);
}

TEST(PassThroughChannel, TheLastDrainMovesOnlyWhenTheClientTakesBytes) {
    LinkSink sink;
    auto channel = sink.openChannel(SinkChannel::Kind::watched);
    sink.unsent = 500;
    const auto opened = channel->lastDrainMicros();
    // Each step below is looked at after the clock has moved on.
    const auto later = [&] {
        std::this_thread::sleep_for(2ms);
        return channel->lastDrainMicros();
    };
    struct Step {
        const char* what;
        std::int64_t unsent;
        std::int64_t delivered;
        bool drained;
    };
    const Step steps[] = {
        {"bytes wait, none delivered", 500, 0, false},
        {"more wait", 800, 0, false},
        {"the link delivered some", 800, 100, true},
        {"nothing more delivered", 800, 100, false},
        {"fewer wait", 600, 100, true},
        {"as many wait", 600, 100, false},
        {"nothing waits", 0, 100, true},
    };
    auto last = opened;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        sink.unsent = step.unsent;
        sink.delivered = step.delivered;
        const auto seen = later();
        if (step.drained)
            EXPECT_GT(seen, last);
        else
            EXPECT_EQ(seen, last);
        last = seen;
    }
}

} // namespace
} // namespace zelto
