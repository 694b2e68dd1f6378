// Several frames handed over at once leave in one write, in order; a droppable frame among them
// is dropped by the same rule as one sent alone, and what the hand-over queued before it still
// leaves. A sender's own thread writes at once only while the writer is idle, a socket that takes
// part of such a write keeps the rest ahead of what is queued after, and frames from a sender
// thread and from the queue never mix their bytes.
#include "host/runtime/FrameWriter.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "kit/protocol/Deframer.h"
#include "tests/support/LoopbackPair.h"

namespace zelto {
namespace {

class FrameWriterTest : public ::testing::Test {
protected:
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{context, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket peer{context};
    std::unique_ptr<asio::ip::tcp::socket> host;
    std::unique_ptr<FrameWriter> writer;
    int writes = 0;

    void SetUp() override {
        peer.connect(acceptor.local_endpoint());
        host = std::make_unique<asio::ip::tcp::socket>(test::acceptFrom(acceptor, peer));
        writer = std::make_unique<FrameWriter>(
            *host, /*droppableThreshold=*/1000, /*maxBacklog=*/1 << 20,
            FrameWriter::Events{.hold = [] { return std::shared_ptr<void>(); },
                                .written = [this] { ++writes; },
                                .failed = [](std::error_code) {},
                                .room = {},
                                .window = {},
                                .rate = {}});
    }

    static FrameWriter::Outgoing frame(std::uint8_t fill, std::size_t size) {
        return FrameWriter::framed(FrameType::audio, Bytes(size, fill));
    }

    // Every wait below gives up after this: a writer that loses bytes fails the test, it does
    // not hang it.
    static constexpr std::chrono::seconds kBound{20};

    // Runs the writer's completions until it is idle; false when it is still busy after kBound.
    bool runUntilIdle() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (writer->busy()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (context.stopped())
                context.restart();
            if (context.run_one_for(std::chrono::milliseconds(10)) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Reads at the peer until `bytes` have come or kBound has passed; what came. Any thread.
    Bytes readAtPeer(std::size_t bytes) {
        Bytes got;
        got.reserve(bytes);
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        std::vector<std::uint8_t> buffer(65536);
        while (got.size() < bytes && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{peer.native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const auto n = ::recv(peer.native_handle(), buffer.data(),
                                  std::min(buffer.size(), bytes - got.size()), MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0)
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        return got;
    }

    // Runs the writer until it is idle, then reads `bytes` at the peer (fewer when they do not
    // come within the bound).
    Bytes written(std::size_t bytes) {
        EXPECT_TRUE(runUntilIdle()) << "the writer stayed busy";
        return readAtPeer(bytes);
    }

    static Bytes encoded(std::uint8_t fill, std::size_t size) {
        return encodeFrame(FrameType::audio, Bytes(size, fill));
    }
};

TEST_F(FrameWriterTest, AHandOverOfSeveralFramesLeavesInOneWriteInOrder) {
    ASSERT_EQ(writer->enqueue(frame(1, 10), true, false, true), FrameWriter::Queued::queued);
    ASSERT_EQ(writer->enqueue(frame(2, 20), true, false, true), FrameWriter::Queued::queued);
    ASSERT_EQ(writer->enqueue(frame(3, 30), true), FrameWriter::Queued::queued);
    Bytes expected;
    for (const auto& [fill, size] : {std::pair{1, 10}, {2, 20}, {3, 30}}) {
        const auto one = encoded(static_cast<std::uint8_t>(fill), static_cast<std::size_t>(size));
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(written(expected.size()), expected);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(writer->outstandingBytes(), 0);
}

// Each write takes no more than the room its owner reports: frames leave in parts, the rest of a
// frame first in the next write, and while there is no room the writer waits, on a timer or for
// the socket to turn writable, and then goes on. The bytes arrive whole and in order.
TEST_F(FrameWriterTest, WritesBoundedByTheirRoomLeaveFramesInPartsInOrder) {
    // Room of 777 bytes, then a wait of 1 ms, then a wait for the socket, over and over.
    const std::vector<FrameWriter::Room> script = {{777, 0}, {0, 1000}, {1000, 0}, {0, 0}};
    std::size_t asked = 0;
    writer = std::make_unique<FrameWriter>(
        *host, /*droppableThreshold=*/1 << 20, /*maxBacklog=*/1 << 20,
        FrameWriter::Events{.hold = [] { return std::shared_ptr<void>(); },
                            .written = [this] { ++writes; },
                            .failed = [](std::error_code) {},
                            .room = [&] { return script[asked++ % script.size()]; },
                            .window = {},
                            .rate = {}});
    Bytes expected;
    for (int i = 0; i < 12; ++i) {
        const auto size = static_cast<std::size_t>(100 + i * 450);
        const auto fill = static_cast<std::uint8_t>(i + 1);
        ASSERT_EQ(writer->enqueue(frame(fill, size), false), FrameWriter::Queued::queued);
        const auto one = encoded(fill, size);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(written(expected.size()), expected);
    EXPECT_EQ(writer->outstandingBytes(), 0);
    // Every write took no more than one of the two rooms, 777 and 1,000 bytes alternately, and
    // waited once between them.
    const auto rooms = 777 + 1000;
    EXPECT_GE(writes, static_cast<int>(2 * expected.size() / rooms));
    EXPECT_GE(asked, static_cast<std::size_t>(2 * writes - 1));
}

// Two channels' frames, the first's all queued before the second's, leave by turns through writes
// that each take part of a frame: every frame arrives whole (a frame begun is finished before
// another starts), each channel's in its order, and the second channel's first frame comes long
// before the first channel's last. Each channel's count and room follow what is still unwritten.
TEST_F(FrameWriterTest, ChannelsTakeTurnsAndAFrameBegunIsFinishedFirst) {
    writer = std::make_unique<FrameWriter>(
        *host, /*droppableThreshold=*/8 << 20, /*maxBacklog=*/64 << 20,
        FrameWriter::Events{.hold = [] { return std::shared_ptr<void>(); },
                            .written = [this] { ++writes; },
                            .failed = [](std::error_code) {},
                            .room = [] { return FrameWriter::Room{.bytes = 3001}; },
                            .window = [] { return std::int64_t{1} << 20; },
                            // 10 Mbit/s: a turn is 12,500 bytes, a frame and a quarter.
                            .rate = [] { return std::int64_t{1'250'000}; }});
    auto a = std::make_shared<FrameWriter::Lane>(SinkChannel::Kind::bulk);
    auto b = std::make_shared<FrameWriter::Lane>(SinkChannel::Kind::watched);
    constexpr int kFrames = 40;
    constexpr std::size_t kSize = 10'000;
    writer->setPaused(true);
    for (const auto& [lane, tag] : {std::pair{a, 0xA0}, {b, 0xB0}})
        for (int i = 0; i < kFrames; ++i) {
            auto out = FrameWriter::framed(FrameType::file,
                                           Bytes(kSize, static_cast<std::uint8_t>(tag + i % 16)));
            out.lane = lane;
            ASSERT_EQ(writer->enqueue(std::move(out), false), FrameWriter::Queued::queued);
        }
    const auto frameSize = static_cast<std::int64_t>(kFrameHeaderSize + kSize);
    EXPECT_EQ(a->queued.load(), kFrames * frameSize);
    EXPECT_EQ(writer->laneWindow(*a), 512 << 10); // two channels want more: half each
    EXPECT_EQ(writer->laneRoom(*b), (512 << 10) - kFrames * frameSize);
    writer->setPaused(false);

    const auto bytes = written(static_cast<std::size_t>(2 * kFrames * frameSize));
    Deframer deframer;
    const auto frames = deframer.feed(ByteView(bytes.data(), bytes.size()));
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(2 * kFrames));
    int seenA = 0, seenB = 0, aBeforeFirstB = -1;
    for (const auto& f : frames) {
        ASSERT_EQ(f.payload.size(), kSize);
        // Whole: every byte of a frame is its channel's and its place's.
        const auto tag = f.payload.front();
        ASSERT_TRUE(std::all_of(f.payload.begin(), f.payload.end(),
                                [tag](std::uint8_t x) { return x == tag; }));
        if ((tag & 0xF0) == 0xA0) {
            EXPECT_EQ(tag, 0xA0 + seenA++ % 16);
        } else {
            if (aBeforeFirstB < 0)
                aBeforeFirstB = seenA;
            EXPECT_EQ(tag, 0xB0 + seenB++ % 16);
        }
    }
    EXPECT_LE(aBeforeFirstB, 2);
    EXPECT_EQ(a->queued.load(), 0);
    EXPECT_EQ(b->queued.load(), 0);
    EXPECT_EQ(writer->outstandingBytes(), 0);
}

TEST_F(FrameWriterTest, ADroppedLastFrameOfAHandOverStillSendsWhatCameBeforeIt) {
    // The first frame carries the count past the threshold and is kept, as a frame sent alone
    // would be; the droppable one after it is dropped, and the first must not wait for a frame
    // that never comes.
    ASSERT_EQ(writer->enqueue(frame(7, 2000), true, false, true), FrameWriter::Queued::queued);
    ASSERT_EQ(writer->enqueue(frame(8, 10), true), FrameWriter::Queued::dropped);
    const auto first = encoded(7, 2000);
    EXPECT_EQ(written(first.size()), first);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(writer->outstandingBytes(), 0);
}

// A bulk sender waits for the queue to drain to its own mark, far under the threshold; each
// waiter runs once, when its mark is reached, and not before.
TEST_F(FrameWriterTest, AWaiterForFewerUnsentBytesRunsOnlyOnceTheQueueIsDownToThem) {
    writer->setPaused(true);
    ASSERT_EQ(writer->enqueue(frame(1, 300), false), FrameWriter::Queued::queued);
    ASSERT_EQ(writer->enqueue(frame(2, 300), false), FrameWriter::Queued::queued);
    int atMostZero = 0, atMostHalf = 0, drained = 0;
    writer->whenAtMost(0, [&] { ++atMostZero; });
    writer->whenAtMost(400, [&] { ++atMostHalf; });
    writer->whenDrained([&] { ++drained; });
    // 610 bytes wait: under the threshold (1000) but over both marks.
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(atMostZero + atMostHalf, 0);
    writer->setPaused(false);
    const auto all = written(2 * encoded(1, 300).size());
    EXPECT_EQ(all.size(), 610u);
    EXPECT_EQ(atMostZero, 1);
    EXPECT_EQ(atMostHalf, 1);
    // Nothing waits any more: a new waiter runs at once, the old ones never again.
    writer->whenAtMost(0, [&] { ++atMostZero; });
    EXPECT_EQ(atMostZero, 2);
    EXPECT_EQ(atMostHalf, 1);
}

TEST_F(FrameWriterTest, WriteNowWritesAtOnceOnlyWhileNothingElseIsOnItsWay) {
    std::vector<FrameWriter::Outgoing> batch;
    batch.push_back(frame(4, 40));
    batch.push_back(frame(5, 50));
    ASSERT_EQ(writer->writeNow(batch), FrameWriter::Direct::written);
    auto expected = encoded(4, 40);
    const auto second = encoded(5, 50);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(written(expected.size()), expected);
    EXPECT_EQ(writer->outstandingBytes(), 0);

    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
    };
    const std::vector<Case> cases = {
        {"writes paused", [&] { writer->setPaused(true); }, [&] { writer->setPaused(false); }},
        {"a frame queued behind a paused write",
         [&] {
             writer->setPaused(true);
             writer->enqueue(frame(6, 10), false);
             writer->setPaused(false);
             // The queued frame is in flight until the context runs its completion.
         },
         [&] { (void)written(encoded(6, 10).size()); }},
        {"a hand-over under way", [&] { writer->handOverStarted(); },
         [&] { writer->handOverDone(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        std::vector<FrameWriter::Outgoing> one;
        one.push_back(frame(9, 10));
        EXPECT_EQ(writer->writeNow(one), FrameWriter::Direct::refused);
        c.undo();
        EXPECT_FALSE(writer->busy());
        EXPECT_EQ(writer->writeNow(one), FrameWriter::Direct::written);
        EXPECT_EQ(written(encoded(9, 10).size()), encoded(9, 10));
    }

    writer->endDirectWrites();
    std::vector<FrameWriter::Outgoing> late;
    late.push_back(frame(9, 10));
    EXPECT_EQ(writer->writeNow(late), FrameWriter::Direct::refused);
}

TEST_F(FrameWriterTest, ThePartOfADirectWriteTheSocketRefusedLeavesBeforeLaterFrames) {
    // A socket that nobody reads yet takes only the start of a batch larger than its buffers.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(host->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<FrameWriter::Outgoing> batch;
    Bytes expected;
    for (std::uint8_t fill = 1; fill <= 4; ++fill) {
        batch.push_back(frame(fill, 100000));
        const auto one = encoded(fill, 100000);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    ASSERT_EQ(writer->writeNow(batch), FrameWriter::Direct::partial);
    EXPECT_TRUE(writer->busy());
    // Queued meanwhile: it waits for the rest, which the queue takes in afterwards.
    ASSERT_EQ(writer->enqueue(frame(9, 10), false), FrameWriter::Queued::queued);
    std::vector<FrameWriter::Outgoing> more;
    more.push_back(frame(8, 10));
    EXPECT_EQ(writer->writeNow(more), FrameWriter::Direct::refused);
    writer->takeHeldBack();
    const auto last = encoded(9, 10);
    expected.insert(expected.end(), last.begin(), last.end());

    Bytes got;
    std::thread reader([&] { got = readAtPeer(expected.size()); });
    EXPECT_TRUE(runUntilIdle()) << "the held-back rest never left";
    reader.join();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(writer->outstandingBytes(), 0);
}

TEST_F(FrameWriterTest, FramesFromASenderThreadAndFromTheQueueNeverMixTheirBytes) {
    // The sender writes itself when it may and hands over otherwise, as a connection does; the
    // queue meanwhile sends frames of its own. Every frame must arrive whole, and the sender's in
    // the order it sent them. The sender's first batch finds the writer idle; a while with the
    // writes paused, a quarter of the way in, makes it hand over for sure.
    // Without Nagle, as a connection writes.
    host->set_option(asio::ip::tcp::no_delay(true));
    constexpr int kSent = 400;
    std::atomic<int> handed{0};
    std::atomic<bool> senderDone{false};
    std::atomic<int> made{0};
    auto work = asio::make_work_guard(context);
    std::thread sender([&] {
        for (int i = 0; i < kSent; ++i) {
            std::vector<FrameWriter::Outgoing> batch;
            batch.push_back(
                FrameWriter::framed(FrameType::audio, Bytes(1000 + (i % 7) * 3000,
                                                            static_cast<std::uint8_t>(i % 200))));
            const auto direct = writer->writeNow(batch);
            if (direct == FrameWriter::Direct::partial) {
                asio::post(context, [&] { writer->takeHeldBack(); });
            } else if (direct == FrameWriter::Direct::refused) {
                writer->handOverStarted();
                asio::post(context, [&, frames = std::move(batch)]() mutable {
                    writer->enqueue(std::move(frames.front()), false);
                    writer->handOverDone();
                });
                ++handed;
            }
            // The queue sends a frame of its own now and then, as a connection answers requests.
            if (i % 3 == 0)
                asio::post(context, [&] { writer->enqueue(frame(255, 20000), false); });
            // A real sender makes its batches at a pace; this one leaves the queue time to write.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++made;
        }
        senderDone = true;
    });
    std::vector<Frame> frames;
    std::atomic<bool> readerDone{false};
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::thread reader([&] {
        Deframer deframer;
        std::vector<std::uint8_t> buffer(65536);
        while (frames.size() < kSent + (kSent + 2) / 3 &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{peer.native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const auto n = ::recv(peer.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (n < 0)
                continue;
            for (auto& f : deframer.feed(ByteView(buffer.data(), static_cast<std::size_t>(n))))
                frames.push_back(std::move(f));
        }
        readerDone = true;
    });
    std::optional<std::chrono::steady_clock::time_point> pausedAt;
    bool resumed = false;
    while (!senderDone || !resumed || writer->busy() || context.poll() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline) {
            ADD_FAILURE() << "the writer was still busy after the bound";
            break;
        }
        if (!pausedAt && (made >= kSent / 4 || senderDone)) {
            writer->setPaused(true);
            pausedAt = now;
        } else if (pausedAt && !resumed && now - *pausedAt > std::chrono::milliseconds(20)) {
            writer->setPaused(false);
            resumed = true;
        }
        context.run_one_for(std::chrono::milliseconds(1));
    }
    work.reset();
    context.run_for(kBound);
    reader.join();
    sender.join();
    ASSERT_TRUE(readerDone);
    constexpr std::size_t kOwn = (kSent + 2) / 3;
    ASSERT_EQ(frames.size(), kSent + kOwn);
    int next = 0;
    for (const auto& f : frames) {
        ASSERT_FALSE(f.payload.empty());
        const auto fill = f.payload.front();
        EXPECT_EQ(std::count(f.payload.begin(), f.payload.end(), fill),
                  static_cast<std::ptrdiff_t>(f.payload.size()));
        if (fill == 255)
            continue;
        EXPECT_EQ(fill, next % 200);
        EXPECT_EQ(f.payload.size(), static_cast<std::size_t>(1000 + (next % 7) * 3000));
        ++next;
    }
    EXPECT_EQ(next, kSent);
    EXPECT_GT(handed.load(), 0); // both ways were taken
    EXPECT_LT(handed.load(), kSent);
}

} // namespace
} // namespace zelto
