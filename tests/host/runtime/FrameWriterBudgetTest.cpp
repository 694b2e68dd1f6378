// What all client connections hold unsent, counted together: once the host is over its bound, a
// writer over its share is backpressured (its reads stop, downloads to it pause, its droppable
// frames are dropped), one under its share is not; written and destroyed writers give their
// bytes back to the count.
#include "host/runtime/FrameWriter.h"

#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "host/runtime/UnsentBudget.h"
#include "tests/support/LoopbackPair.h"

namespace zelto {
namespace {

constexpr std::int64_t KiB = 1024;

TEST(UnsentBudget, HoldsToItsShareOnlyAConnectionOverItWhileTheHostIsOverItsBound) {
    struct Case {
        std::int64_t total;
        std::int64_t own;
        bool over;
    };
    const Case cases[] = {
        {1000 * KiB, 900 * KiB, false}, // the host is under its bound
        {1024 * KiB, 900 * KiB, false}, // at it
        {1025 * KiB, 900 * KiB, true},  // over it, and this one over its share
        {1025 * KiB, 256 * KiB, false}, // over it, this one at its share
        {4096 * KiB, 100 * KiB, false}, // far over, this one well under its share
    };
    for (const auto& c : cases) {
        UnsentBudget budget(1024 * KiB, 256 * KiB);
        budget.add(c.total);
        EXPECT_EQ(budget.overShare(c.own), c.over) << c.total << " " << c.own;
    }
}

class FrameWriterBudgetTest : public ::testing::Test {
protected:
    struct Side {
        std::unique_ptr<asio::ip::tcp::socket> host;
        std::unique_ptr<asio::ip::tcp::socket> peer;
        std::unique_ptr<FrameWriter> writer;
    };

    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{context, {asio::ip::make_address("127.0.0.1"), 0}};
    UnsentBudget budget{1024 * KiB, 256 * KiB};

    Side open() {
        Side side;
        side.peer = std::make_unique<asio::ip::tcp::socket>(context);
        side.peer->connect(acceptor.local_endpoint());
        side.host = std::make_unique<asio::ip::tcp::socket>(test::acceptFrom(acceptor, *side.peer));
        side.writer = std::make_unique<FrameWriter>(
            *side.host, 12 * 1024 * KiB, 64 * 1024 * KiB,
            FrameWriter::Events{.hold = [] { return std::shared_ptr<void>(); },
                                .written = [] {},
                                .failed = [](std::error_code) {},
                                .room = {},
                                .window = {},
                                .rate = {}},
            nullptr, &budget);
        side.writer->setPaused(true); // as behind a client that does not read
        return side;
    }

    static FrameWriter::Outgoing frame(std::int64_t size) {
        return FrameWriter::framed(FrameType::file, Bytes(static_cast<std::size_t>(size)));
    }
};

TEST_F(FrameWriterBudgetTest, AWriterOverItsShareOfAFullHostIsBackpressuredAndGivesBytesBack) {
    auto a = open();
    auto b = open();
    ASSERT_EQ(a.writer->enqueue(frame(900 * KiB), false), FrameWriter::Queued::queued);
    EXPECT_FALSE(a.writer->backpressured()); // alone, the host is under its bound
    ASSERT_EQ(b.writer->enqueue(frame(200 * KiB), false), FrameWriter::Queued::queued);
    EXPECT_GT(budget.total(), 1024 * KiB);
    EXPECT_TRUE(a.writer->backpressured());
    EXPECT_FALSE(b.writer->backpressured()); // under its share: others do not hold it back
    EXPECT_EQ(a.writer->enqueue(frame(1 * KiB), true), FrameWriter::Queued::dropped);
    EXPECT_EQ(b.writer->enqueue(frame(1 * KiB), true), FrameWriter::Queued::queued);

    // A drain waiter of the held-back writer runs once the host is back under its bound.
    bool resumed = false;
    a.writer->whenDrained([&resumed] { resumed = true; });
    EXPECT_FALSE(resumed);
    b.writer.reset(); // what never left no longer counts
    EXPECT_EQ(budget.total(), a.writer->outstandingBytes());
    EXPECT_FALSE(a.writer->backpressured());

    // Written bytes leave the count too.
    std::vector<char> sink(64 * 1024);
    std::function<void()> drain = [&] {
        a.peer->async_read_some(asio::buffer(sink), [&](std::error_code ec, std::size_t) {
            if (!ec)
                drain();
        });
    };
    drain(); // the client reads again
    a.writer->setPaused(false);
    while (a.writer->busy())
        context.run_one();
    EXPECT_TRUE(resumed);
    EXPECT_EQ(budget.total(), 0);
}

// A frame handed over from another thread counts from the moment it is announced: a sender that
// looks before the connection's queue has taken it sees it, and taking it counts nothing twice.
TEST_F(FrameWriterBudgetTest, AnAnnouncedFrameCountsOnceFromItsAnnouncement) {
    auto a = open();
    a.writer->announce(1100 * KiB);
    EXPECT_EQ(a.writer->outstandingBytes(), 1100 * KiB);
    EXPECT_EQ(budget.total(), 1100 * KiB);
    EXPECT_TRUE(a.writer->backpressured()); // over its share of a host over its bound
    ASSERT_EQ(a.writer->enqueue(frame(1100 * KiB - static_cast<std::int64_t>(kFrameHeaderSize)),
                                false, true),
              FrameWriter::Queued::queued);
    EXPECT_EQ(a.writer->outstandingBytes(), 1100 * KiB);
    EXPECT_EQ(budget.total(), 1100 * KiB);
    // A frame announced and then not enqueued (its connection closed meanwhile) gives its bytes
    // back.
    a.writer->announce(300 * KiB);
    a.writer->announce(-300 * KiB);
    EXPECT_EQ(budget.total(), 1100 * KiB);
    a.writer.reset();
    EXPECT_EQ(budget.total(), 0);
}

} // namespace
} // namespace zelto
