// The connection's flow control through the sink its senders use, over real loopback
// connections: the link's status counts each byte once, what the connection learns of its link
// reaches the bulk window a download keeps to and the rate a video stream paces to, and frames
// leave in the order they were sent in, whichever way each goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/runtime/ClientConnection.h"
#include "host/runtime/LinkEstimate.h"
#include "kit/protocol/ControlCoder.h"
#include "tests/host/runtime/ConnectionHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::ConnectionHarness;

constexpr auto kBulkWait = 30s;

class ConnectionFlowTest : public ::testing::Test {
protected:
    test::LogCapture log;
    test::FakeServiceBundle bundle;
    ConnectionHarness harness{bundle};

    // The status once `done` holds for it; the link's status is taken afresh on the connection's
    // queue after each look.
    static std::optional<StreamOutputSink::LinkStatus>
    statusWhen(StreamOutputSink& sink,
               const std::function<bool(const StreamOutputSink::LinkStatus&)>& done) {
        std::optional<StreamOutputSink::LinkStatus> status;
        test::eventually(
            [&] {
                status = sink.linkStatus();
                return status && done(*status);
            },
            kBulkWait);
        return status;
    }
};

// Every byte handed to the connection is unsent until the peer has it, and then delivered: once,
// whether it waited in the write queue, was handed over from another thread or written from the
// sender's own.
TEST_F(ConnectionFlowTest, TheLinksStatusCountsEachByteOnce) {
    auto peer = harness.connect();
    auto& conn = *peer.connection;
    StreamOutputSink& sink = conn;
    conn.setWritesPausedForTesting(true);
    sink.sendFrame(FrameType::file, Bytes(10'000, 1), false);
    sink.sendFrame(FrameType::terminal, Bytes(3'000, 2), false);
    sink.sendFrames(FrameType::file, {Bytes(2'000, 3), Bytes(1'000, 4)}, false);
    constexpr std::int64_t kQueued = 10'000 + 3'000 + 2'000 + 1'000 + 4 * 5;
    ASSERT_EQ(conn.outstandingBytesForTesting(), kQueued);
    auto status = statusWhen(sink, [](const auto& s) { return s.unsentBytes == kQueued; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->deliveredBytes, 0);

    conn.setWritesPausedForTesting(false);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(peer->readFrame());
    status = statusWhen(sink, [](const auto& s) { return s.deliveredBytes >= kQueued; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->deliveredBytes, kQueued);
    EXPECT_EQ(status->unsentBytes, 0);

    // Droppable frames from a sender's own thread go straight to the socket while nothing waits.
    sink.sendFrames(FrameType::audio, {Bytes(500, 5), Bytes(700, 6)}, true);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(peer->readFrame());
    constexpr std::int64_t kAll = kQueued + 500 + 700 + 2 * 5;
    status = statusWhen(sink, [](const auto& s) { return s.deliveredBytes >= kAll; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->deliveredBytes, kAll);
    EXPECT_EQ(status->unsentBytes, 0);
}

// A download reads its window through the sink; once the connection has measured its link (here
// loopback, far faster than the floor assumes), that window is the link's, and the status every
// sender reads carries the same rate.
TEST_F(ConnectionFlowTest, WhatTheConnectionLearnsReachesTheBulkWindowAndTheStatus) {
    auto peer = harness.connect();
    std::shared_ptr<StreamOutputSink> sink = peer.connection;
    EXPECT_EQ(sink->bulkWindow(), LinkEstimate::kStartWindowBytes) << "nothing learnt yet";
    std::atomic<bool> reading{true};
    std::atomic<int> frames{0};
    std::thread reader([&] {
        while (reading)
            if (peer->readFrame(100ms))
                ++frames;
    });
    bool learnt = false;
    const auto deadline = std::chrono::steady_clock::now() + kBulkWait;
    int sent = 0;
    while (!learnt && std::chrono::steady_clock::now() < deadline) {
        if (sink->unsentBytes() < sink->bulkWindow())
            sink->sendFrame(FrameType::file, Bytes(64 * 1024, 7), false), ++sent;
        else
            std::this_thread::sleep_for(1ms);
        const auto status = sink->linkStatus();
        learnt =
            sink->bulkWindow() > LinkEstimate::kStartWindowBytes && status && status->drainRate > 0;
    }
    reading = false;
    reader.join();
    EXPECT_TRUE(learnt) << "window " << sink->bulkWindow() << " after " << sent << " chunks";
    const auto status = sink->linkStatus();
    ASSERT_TRUE(status);
    // A tenth of a second of the rate learnt, within the window's bounds.
    const auto expected = std::clamp<std::int64_t>(
        status->drainRate / 10, LinkEstimate::kFloorBytes, LinkEstimate::kCeilingBytes);
    EXPECT_NEAR(static_cast<double>(sink->bulkWindow()), static_cast<double>(expected),
                static_cast<double>(expected) * 0.01 + 1);
}

// Frames of every kind sent from one thread, each its own way (handed over, or written from the
// sender's thread), leave in the order of the calls, while each write keeps to the room the
// link leaves it.
TEST_F(ConnectionFlowTest, FramesLeaveInTheOrderTheyWereSent) {
    auto peer = harness.connect();
    StreamOutputSink& sink = *peer.connection;
    std::vector<std::pair<FrameType, std::size_t>> sent;
    for (int i = 0; i < 60; ++i) {
        const auto size = static_cast<std::size_t>(i * 997 % 70'000 + 1);
        switch (i % 4) {
        case 0:
            sink.sendFrame(FrameType::file, Bytes(size, static_cast<std::uint8_t>(i)), false);
            sent.emplace_back(FrameType::file, size);
            break;
        case 1:
            sink.sendFrames(FrameType::audio,
                            {Bytes(size % 2000 + 1, static_cast<std::uint8_t>(i))}, true);
            sent.emplace_back(FrameType::audio, size % 2000 + 1);
            break;
        case 2:
            sink.sendFrame(FrameType::terminal, Bytes(size, static_cast<std::uint8_t>(i)), false);
            sent.emplace_back(FrameType::terminal, size);
            break;
        default: {
            const auto frame = ClientConnection::encodedControl(ControlMessage::Bye{});
            ASSERT_TRUE(frame);
            sink.send(ControlMessage::Bye{});
            sent.emplace_back(FrameType::control, frame->size() - kFrameHeaderSize);
        }
        }
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto frame =
            peer->readFrame(std::chrono::duration_cast<test::TestClient::Timeout>(kBulkWait));
        ASSERT_TRUE(frame) << "frame " << i;
        EXPECT_EQ(frame->type, sent[i].first) << "frame " << i;
        EXPECT_EQ(frame->payload.size(), sent[i].second) << "frame " << i;
    }
}

} // namespace
} // namespace zelto
