// A display stream end to end inside the host: the X11 content provider, the capture, conversion,
// the real encoders, and what a client decodes from the packets the sink received.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "host/media/ScreenStreamSession.h"
#include "host/platform/x11/X11ScreenContent.h"
#include "tests/support/Eventually.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/VideoDecoding.h"
#include "tests/support/XTestWindow.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

// An X server of the test's own: nothing else may change the screen while it is idle.
class PrivateDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<test::PrivateXServer>();
        if (!server_->ready())
            GTEST_SKIP() << "no Xvfb could be started";
        x_ = std::make_unique<test::XSession>(server_->display());
        ASSERT_TRUE(x_->ok());
    }
    void TearDown() override {
        x_.reset();
        server_.reset();
    }
    template <class F> static bool waitFor(F f) { return test::eventually(f); }
    std::unique_ptr<test::PrivateXServer> server_;
    std::unique_ptr<test::XSession> x_;
};

class DisplayStream : public PrivateDisplay, public ::testing::WithParamInterface<VideoCodec> {};

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST_P(DisplayStream, FirstKeyFrameDecodesToThePaintedScreenAndAnIdleScreenSendsNothing) {
    const bool hevc = GetParam() == VideoCodec::hevc;
    x_->paintRoot(0xE01010);
    auto content = std::make_shared<X11ScreenContent>(server_->display());
    auto sink = std::make_shared<test::RecordingSink>();
    auto session =
        ScreenStreamSession::create(StartStream{9, StreamTarget{StreamTarget::Unified{}},
                                                StreamConfig{640, 30, GetParam(), 0.5, false}},
                                    sink, content);
    session->start();
    ASSERT_TRUE(waitFor([&] { return sink->videos().size() >= 2; })) << sink->calls.calls().size();

    std::optional<StreamStarted> started;
    for (const auto& m : sink->messages())
        if (const auto* s = m.as<ControlMessage::StreamStarted>())
            started = s->payload;
    ASSERT_TRUE(started);
    const auto displays = content->knownDisplays();
    ASSERT_FALSE(displays.empty());
    const auto main =
        *std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.isMain; });
    EXPECT_EQ(started->contentRect, main.bounds);
    EXPECT_EQ(started->pixelWidth, 640);
    EXPECT_EQ(session->currentContentRect(), main.bounds);

    const auto videos = sink->videos();
    ASSERT_EQ(videos[0].packet.flags, VideoPacketFlags::codecConfig);
    ASSERT_EQ(videos[1].packet.flags, VideoPacketFlags::keyframe);
    const auto picture =
        test::decodeFirstPicture(hevc, videos[0].packet.data, {videos[1].packet.data});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, started->pixelWidth);
    EXPECT_EQ(picture->height, started->pixelHeight);
    EXPECT_NEAR(picture->red, 0xE0, 16);
    EXPECT_NEAR(picture->green, 0x10, 16);
    EXPECT_NEAR(picture->blue, 0x10, 16);

    // Ten capture ticks of an unchanged screen: no packet.
    std::this_thread::sleep_for(330ms);
    EXPECT_EQ(sink->videos().size(), 2u);

    x_->paintRoot(0x1010E0);
    ASSERT_TRUE(waitFor([&] { return sink->videos().size() >= 3; }));
    session->stop();
}

INSTANTIATE_TEST_SUITE_P(Codecs, DisplayStream,
                         ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) {
                             return info.param == VideoCodec::hevc ? "hevc" : "h264";
                         });

// Every stream opens a capture with its own X connection and a watcher that waits on it; a host
// whose clients start and stop streams all day must end each with nothing of it left open.
TEST_F(PrivateDisplay, StreamsStartedAndStoppedLeaveTheDescriptorsAsTheyWere) {
    x_->paintRoot(0x10A010);
    auto content = std::make_shared<X11ScreenContent>(server_->display());
    auto stream = [&](std::uint32_t id) {
        auto sink = std::make_shared<test::RecordingSink>();
        auto session = ScreenStreamSession::create(
            StartStream{id, StreamTarget{StreamTarget::Unified{}},
                        StreamConfig{320, 30, VideoCodec::h264, 0.5, false}},
            sink, content);
        session->start();
        // The key frame comes from the capture, so the capture and its watcher are running.
        EXPECT_TRUE(waitFor([&] { return sink->videos().size() >= 2; })) << "stream " << id;
        session->stopAndWait();
    };
    // The first stream opens what the process keeps for the next ones (the content's own
    // connection, the encoder library's state).
    stream(1);
    const auto before = openDescriptors();
    for (std::uint32_t id = 2; id <= 31; ++id)
        stream(id);
    EXPECT_TRUE(waitFor([&] { return openDescriptors() == before; }))
        << before << " descriptors before thirty streams, " << openDescriptors() << " after";
}

} // namespace
} // namespace zelto
