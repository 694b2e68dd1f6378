// A screen stream beside a terminal that prints without pause, to a client that reads slowly,
// over a real connection with a real encoder: the stream paces itself to its own channel's share
// of the link, not to the flood's bytes queued on the same link, so it keeps sending pictures
// while the flood goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/base/SerialQueue.h"
#include "host/media/FrameConverter.h"
#include "host/media/StreamEncoder.h"
#include "host/platform/CaptureStream.h"
#include "host/runtime/ClientConnection.h"
#include "tests/host/runtime/ConnectionHarness.h"
#include "tests/support/ChannelFlood.h"
#include "tests/support/FakeServiceBundle.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

constexpr PixelSize kPictureSize{160, 120};
constexpr std::int64_t kTickMicros = 33'333;
constexpr int kStreamTicks = 45;
// The client's pace, and its small receive buffer.
constexpr double kFloodReadRate = 2'000'000;
constexpr int kFloodReceiveBuffer = 16 * 1024;

TEST(ScreenBesideFlood, AScreenStreamKeepsSendingPicturesBesideATerminalFlood) {
    test::LogCapture log;
    test::FakeServiceBundle bundle;
    test::ConnectionHarness harness{bundle};
    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    peer->setReceiveBuffer(kFloodReceiveBuffer);

    // The flood: a terminal channel kept full, on a queue of its own.
    test::ChannelFlood terminal(peer.connection->openChannel(SinkChannel::Kind::watched),
                                peer.connection->queue(), FrameType::terminal, 0x59);

    std::atomic<bool> ticking{true};
    std::atomic<int> pictures{0}; // video frames the client read while the stream ticked
    std::atomic<std::size_t> flood{0};
    std::thread reader([&] {
        while (ticking) {
            auto frame = peer->readFrame(5s);
            if (!frame)
                return;
            std::this_thread::sleep_for(std::chrono::duration<double>(
                static_cast<double>(frame->payload.size()) / kFloodReadRate));
            if (frame->type == FrameType::video && ticking)
                ++pictures;
            if (frame->type == FrameType::terminal)
                flood += frame->payload.size();
        }
    });

    // The stream, ticking at 30 frames a second; a picture each tick the pace allows.
    auto epoch = std::make_shared<std::atomic<std::int64_t>>(0);
    StreamEncoder stream(7, peer.connection, epoch);
    stream.openOwn(kPictureSize, StreamConfig{1920, 30, VideoCodec::h264, 0.5, false});
    FrameConverter converter(static_cast<int>(kPictureSize.width),
                             static_cast<int>(kPictureSize.height));
    std::vector<std::uint8_t> pixels;
    int captured = 0;
    for (int tick = 0; tick < kStreamTicks; ++tick) {
        if (stream.paceToLink(kTickMicros).capture) {
            const auto width = static_cast<int>(kPictureSize.width);
            const auto height = static_cast<int>(kPictureSize.height);
            pixels.assign(static_cast<std::size_t>(width) * height * 4 + kCapturedImageSlack,
                          static_cast<std::uint8_t>(tick * 5));
            stream.submit(
                converter.convert(CapturedImage{pixels.data(), width, height, width * 4, 0}),
                static_cast<std::uint64_t>(1'000'000 + tick * kTickMicros),
                static_cast<std::uint64_t>(tick), tick == 0);
            ++captured;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(kTickMicros));
    }
    ticking = false;
    reader.join();
    stream.close();
    terminal.stop();

    EXPECT_GT(flood.load(), 256u * 1024) << "the terminal did not flood";
    // The stream shares the link, it does not wait for the flood to end: the pace lets most
    // ticks take a picture (paced to the whole link, the flood's bytes stood in front of every
    // one), and the client has a third of the ticks' pictures while the flood goes on.
    EXPECT_GE(captured, 2 * kStreamTicks / 3) << flood.load() << " bytes of terminal read";
    EXPECT_GE(pictures.load(), kStreamTicks / 3)
        << captured << " ticks captured, " << flood.load() << " bytes of terminal read";
}

} // namespace
} // namespace zelto
