// Several frames handed over at once leave in one write, in order; a droppable frame among them
// is dropped by the same rule as one sent alone, and what the hand-over queued before it still
// leaves.
#include "host/runtime/FrameWriter.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include <memory>
#include <vector>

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
        host = std::make_unique<asio::ip::tcp::socket>(acceptor.accept());
        writer = std::make_unique<FrameWriter>(
            *host, /*droppableThreshold=*/1000, /*maxBacklog=*/1 << 20,
            FrameWriter::Events{.hold = [] { return std::shared_ptr<void>(); },
                                .written = [this] { ++writes; },
                                .failed = [](std::error_code) {}});
    }

    static FrameWriter::Outgoing frame(std::uint8_t fill, std::size_t size) {
        return FrameWriter::framed(FrameType::audio, Bytes(size, fill));
    }

    // Runs the writer until it is idle, then reads exactly `bytes` at the peer.
    Bytes written(std::size_t bytes) {
        while (writer->busy())
            context.run_one();
        Bytes got(bytes);
        asio::read(peer, asio::buffer(got));
        return got;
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

} // namespace
} // namespace zelto
