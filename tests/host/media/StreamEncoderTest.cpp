#include "host/media/StreamEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/media/FrameConverter.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RecordingSink;

constexpr PixelSize kSize{160, 120};
constexpr std::int64_t kStreamInterval = 33'333;

StreamConfig config(std::int64_t fps = 30, double quality = 0.5) {
    return StreamConfig{1920, fps, VideoCodec::h264, quality, false};
}

struct Pictures {
    Pictures() : converter(static_cast<int>(kSize.width), static_cast<int>(kSize.height)) {}
    std::shared_ptr<AVFrame> make(std::uint8_t shade) {
        const auto width = static_cast<int>(kSize.width), height = static_cast<int>(kSize.height);
        pixels.assign(static_cast<std::size_t>(width) * height * 4 + kCapturedImageSlack, shade);
        return converter.convert(CapturedImage{pixels.data(), width, height, width * 4, 0});
    }
    FrameConverter converter;
    std::vector<std::uint8_t> pixels;
    std::uint64_t pts = 1'000'000;
};

// Each video packet a sink got, in order: 'c' record, 'k' key frame, 'p' other.
std::string flags(const RecordingSink& sink) {
    std::string out;
    for (const auto& v : sink.videos())
        out += v.packet.flags.contains(VideoPacketFlags::codecConfig) ? 'c'
               : v.packet.flags.contains(VideoPacketFlags::keyframe)  ? 'k'
                                                                      : 'p';
    return out;
}

// Who shares an encoder with whom, among `streams` (other tests' groups left out).
std::vector<std::vector<std::uint32_t>> sharing(std::vector<std::uint32_t> streams) {
    std::vector<std::vector<std::uint32_t>> out;
    for (auto group : EncoderGroup::memberStreams()) {
        std::erase_if(group, [&](std::uint32_t id) {
            return std::find(streams.begin(), streams.end(), id) == streams.end();
        });
        if (!group.empty())
            out.push_back(group);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Epoch {
    std::shared_ptr<std::atomic<std::int64_t>> value =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

TEST(StreamEncoder, AnOwnEncoderSendsUnderItsStreamKeyFramesWhenAskedAndNothingOnceClosed) {
    auto sink = std::make_shared<RecordingSink>();
    Epoch epoch;
    StreamEncoder encoder(7, sink, epoch.value);
    EXPECT_FALSE(encoder.isOpen());
    encoder.openOwn(kSize, config());
    ASSERT_TRUE(encoder.isOpen());
    Pictures pictures;
    const std::uint8_t shades[] = {10, 60, 110};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i == 2)
            encoder.requestKeyframe();
        encoder.submit(pictures.make(shades[i]), pictures.pts += 33'000, 0, i == 0);
        ASSERT_TRUE(eventually([&] { return flags(*sink).size() == i + 2; })) << flags(*sink);
    }
    const auto sent = flags(*sink);
    EXPECT_EQ(sent, "ckpk");
    const auto videos = sink->videos();
    for (std::size_t i = 0; i < videos.size(); ++i) {
        EXPECT_EQ(videos[i].packet.streamID, 7u);
        EXPECT_EQ(videos[i].droppable, sent[i] == 'p')
            << "only a picture the next key frame replaces may be dropped";
    }

    EXPECT_TRUE(encoder.close());
    EXPECT_FALSE(encoder.close()) << "nothing left to close";
    encoder.submit(pictures.make(200), pictures.pts += 33'000, 0, true);
    encoder.requestKeyframe();
    EXPECT_TRUE(test::staysFalse([&] { return sink->videos().size() > 4; }, 300ms));
}

// Watchers of one display with one set of settings share an encoder; a new rate or quality is
// taken in place by a lone watcher, or moves the watcher to the encoder of its new settings.
TEST(StreamEncoder, WatchersShareAnEncoderUntilTheirSettingsPart) {
    const int display = 0; // stands for the shared capture
    auto sink = std::make_shared<RecordingSink>();
    Epoch epoch;
    StreamEncoder a(41, sink, epoch.value), b(42, sink, epoch.value);
    a.joinShared(&display, kSize, config());
    b.joinShared(&display, kSize, config());
    const std::vector<std::uint32_t> ids{41, 42};
    using Sharing = std::vector<std::vector<std::uint32_t>>;
    EXPECT_EQ(sharing(ids), (Sharing{{41, 42}}));

    struct Step {
        StreamEncoder& encoder;
        StreamConfig settings;
        bool moved;
        Sharing after;
        const char* what;
    } steps[] = {
        {a, config(60), true, {{41}, {42}}, "a shared encoder is not retuned under the others"},
        {b, config(30, 0.9), false, {{41}, {42}}, "a lone watcher's encoder takes it in place"},
        {b, config(60), true, {{41, 42}}, "the watchers at 60 frames a second have an encoder"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(step.encoder.retune(&display, step.settings), step.moved) << step.what;
        EXPECT_EQ(sharing(ids), step.after) << step.what;
    }

    StreamEncoder own(43, sink, epoch.value);
    own.openOwn(kSize, config());
    EXPECT_FALSE(own.retune(&display, config(60))) << "an own encoder is retuned in place";
    EXPECT_EQ(sharing({41, 42, 43}), (Sharing{{41, 42}}));

    a.close();
    b.close();
    EXPECT_TRUE(sharing(ids).empty());
}

// A watcher whose link holds seconds of video skips its ticks, and once that lasts it leaves the
// shared encoder for one of its own, capped under the link's rate; a watcher whose link keeps up
// (or whose sink is gone) is left alone.
TEST(StreamEncoder, AWatcherWhoseLinkFallsBehindLeavesForAnEncoderCappedToIt) {
    test::LogCapture log(true);
    const int display = 0;
    auto fastSink = std::make_shared<RecordingSink>();
    auto slowSink = std::make_shared<RecordingSink>();
    Epoch epoch;
    StreamEncoder fast(51, fastSink, epoch.value), slow(52, slowSink, epoch.value);
    fast.joinShared(&display, kSize, config());
    slow.joinShared(&display, kSize, config());
    // 1 MB waiting on a link of 100 KB/s: ten seconds behind.
    slowSink->setLinkStatus(StreamOutputSink::LinkStatus{
        .unsentBytes = 1 << 20, .deliveredBytes = 1000, .drainRate = 100'000});
    int skipped = 0;
    bool left = false;
    for (int tick = 0; tick < 100 && !left; ++tick) {
        const auto fastPaced = fast.paceToLink(kStreamInterval);
        EXPECT_TRUE(fastPaced.capture && !fastPaced.leftShared);
        const auto paced = slow.paceToLink(kStreamInterval);
        EXPECT_FALSE(paced.capture) << "a tick behind ten seconds of video";
        skipped += paced.capture ? 0 : 1;
        left = paced.leftShared;
        if (!left)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(left) << "the slow watcher never left the shared encoder";
    EXPECT_GE(skipped, 5) << "it left at once: a short stall should only skip ticks";
    EXPECT_EQ(sharing({51, 52}), (std::vector<std::vector<std::uint32_t>>{{51}}));
    EXPECT_EQ(log.matching("stream 52 leaves the shared encoder for its link").size(), 1u);
    EXPECT_EQ(log.matching("stream 52 link cap 640 kbit/s (link 800 kbit/s)").size(), 1u)
        << "0.8 of the link's 100 KB/s";
    EXPECT_TRUE(log.matching("stream 51 ").empty());

    // Its own encoder sends the record and a key frame with the picture the stream then forces.
    Pictures pictures;
    slow.submit(pictures.make(30), pictures.pts, 0, true);
    ASSERT_TRUE(eventually([&] { return flags(*slowSink).size() >= 2; }));
    EXPECT_EQ(flags(*slowSink).substr(0, 2), "ck");
    EXPECT_EQ(slowSink->videos().back().packet.streamID, 52u);
    EXPECT_FALSE(slow.paceToLink(kStreamInterval).leftShared) << "it leaves once";
    EXPECT_EQ(log.matching("stream 52 link cap").size(), 1u) << "an unchanged cap is not reapplied";

    // Closed and opened again (a restart), the pace starts over: one tick behind is no reason yet
    // to leave the shared encoder.
    EXPECT_TRUE(slow.close());
    slow.joinShared(&display, kSize, config());
    EXPECT_FALSE(slow.paceToLink(kStreamInterval).leftShared)
        << "the link's pace outlived a restart";
    EXPECT_EQ(sharing({51, 52}), (std::vector<std::vector<std::uint32_t>>{{51, 52}}));

    StreamEncoder orphan(53, std::weak_ptr<StreamOutputSink>{}, epoch.value);
    orphan.joinShared(&display, kSize, config());
    const auto paced = orphan.paceToLink(kStreamInterval);
    EXPECT_TRUE(paced.capture && !paced.leftShared) << "no sink: nothing to pace to";
    orphan.close();
    fast.close();
    slow.close();
}

} // namespace
} // namespace zelto
