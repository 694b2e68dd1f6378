// How a selection moves through a pipe: an owner's pipe read whole, capped, or given up when the
// owner stops writing; our own bytes served without blocking, to a reader that takes them all,
// closes early or stops reading. The other side is a plain pipe here.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "host/base/OwnedFd.h"
#include "host/platform/linux/SelectionPipes.h"

namespace zelto {
namespace {

using Status = Pasteboard::ImageData::Status;

struct Pipe {
    OwnedFd readEnd;
    OwnedFd writeEnd;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        readEnd = OwnedFd(fds[0]);
        writeEnd = OwnedFd(fds[1]);
    }
};

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Writes `bytes` (blocking) on a thread of its own, then closes the pipe unless told to keep it.
std::thread writer(Pipe& pipe, Bytes bytes, bool close = true) {
    return std::thread([&pipe, bytes = std::move(bytes), close] {
        // A reader that gives up early must cost this writer an EPIPE, not the test program.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        std::size_t at = 0;
        while (at < bytes.size()) {
            const auto n = ::write(pipe.writeEnd.get(), bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        if (close)
            pipe.writeEnd.reset();
    });
}

TEST(SelectionPipesTest, ReadsToTheEndUnlessTheLimitIsPassed) {
    // Larger than a pipe holds, so the reader waits for the writer in between.
    const Bytes large = pattern(1024 * 1024 + 3);
    struct Case {
        std::size_t size;
        std::size_t maxBytes;
        Status status;
    } cases[] = {
        {0, 10, Status::ok},
        {5, 5, Status::ok},
        {6, 5, Status::tooLarge},
        {large.size(), large.size(), Status::ok},
        {large.size(), large.size() - 1, Status::tooLarge},
        {large.size(), 100, Status::tooLarge},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        const Bytes sent(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(c.size));
        auto thread = writer(pipe, sent);
        const auto read =
            readSelectionPipe(pipe.readEnd.get(), c.maxBytes, std::chrono::seconds(30));
        // A reader that gave up closes its end: the writer then ends with EPIPE.
        pipe.readEnd.reset();
        thread.join();
        EXPECT_EQ(read.status, c.status) << c.size << " of at most " << c.maxBytes;
        if (c.status == Status::ok)
            EXPECT_EQ(read.bytes, sent);
        else
            EXPECT_TRUE(read.bytes.empty());
    }
}

TEST(SelectionPipesTest, AnOwnerThatStopsWritingAnswersNothing) {
    // Some bytes, then silence with the pipe still open: the wait for more ends the read.
    Pipe pipe;
    auto thread = writer(pipe, pattern(100), /*close=*/false);
    thread.join();
    const auto read = readSelectionPipe(pipe.readEnd.get(), 1000, std::chrono::milliseconds(50));
    EXPECT_EQ(read.status, Status::absent);
    EXPECT_TRUE(read.bytes.empty());
}

// Serves `data` into `fd` as an event thread does (SIGPIPE blocked, polling until the transfer
// ends), on a thread of its own so the test program's threads keep their signal mask.
PipeSends::Ended serve(OwnedFd fd, Bytes data, std::chrono::milliseconds stall, std::uint64_t tag) {
    PipeSends::Ended out;
    std::thread([&] {
        PipeSends::blockPipeSignal();
        PipeSends sends(stall);
        EXPECT_TRUE(sends.add(std::move(fd), std::make_shared<const Bytes>(std::move(data)), tag));
        std::vector<PipeSends::Ended> ended;
        while ((ended = sends.progress()).empty()) {
            std::vector<pollfd> fds;
            sends.addPollFds(fds);
            EXPECT_EQ(fds.size(), 1u);
            ::poll(fds.data(), fds.size(), sends.pollTimeoutMs());
        }
        EXPECT_EQ(ended.size(), 1u);
        out = ended.front();
        EXPECT_EQ(sends.pollTimeoutMs(), -1);
    }).join();
    return out;
}

TEST(SelectionPipesTest, OurBytesReachAReaderOrAreGivenUpWithoutBlocking) {
    const Bytes large = pattern(1024 * 1024 + 3); // more than a pipe holds
    enum class Reader { readsAll, closedFirst, neverReads };
    struct Case {
        const char* name;
        std::size_t size;
        Reader reader;
        bool ok;
    } cases[] = {
        {"nothing to send", 0, Reader::readsAll, true},
        {"a reader that takes it all", large.size(), Reader::readsAll, true},
        {"a reader that closed its end", large.size(), Reader::closedFirst, false},
        {"a reader that stops reading", large.size(), Reader::neverReads, false},
    };
    std::uint64_t tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        const Bytes sent(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(c.size));
        Pasteboard::ImageData read;
        std::thread reader;
        if (c.reader == Reader::readsAll)
            reader = std::thread([&] {
                read =
                    readSelectionPipe(pipe.readEnd.get(), large.size(), std::chrono::seconds(30));
            });
        if (c.reader == Reader::closedFirst)
            pipe.readEnd.reset();
        // A stall well past any scheduling delay unless the reader really stops.
        const auto stall = c.reader == Reader::neverReads ? std::chrono::milliseconds(50)
                                                          : std::chrono::milliseconds(30000);
        const auto ended = serve(std::move(pipe.writeEnd), sent, stall, ++tag);
        if (reader.joinable())
            reader.join();
        EXPECT_EQ(ended.tag, tag);
        EXPECT_EQ(ended.ok, c.ok);
        if (c.reader == Reader::neverReads) {
            // Given up and closed: what the pipe held, then the end of the data.
            read = readSelectionPipe(pipe.readEnd.get(), large.size(), std::chrono::seconds(30));
            EXPECT_EQ(read.status, Status::ok);
            EXPECT_LT(read.bytes.size(), sent.size());
            EXPECT_TRUE(std::equal(read.bytes.begin(), read.bytes.end(), sent.begin()));
        } else if (c.reader == Reader::readsAll) {
            EXPECT_EQ(read.status, Status::ok);
            EXPECT_EQ(read.bytes, sent);
        }
    }
}

TEST(SelectionPipesTest, AbandonedTransfersAreClosedAndNamedInOrder) {
    Pipe first;
    Pipe second;
    PipeSends sends(std::chrono::seconds(30));
    ASSERT_TRUE(
        sends.add(std::move(first.writeEnd), std::make_shared<const Bytes>(pattern(10)), 7));
    ASSERT_TRUE(
        sends.add(std::move(second.writeEnd), std::make_shared<const Bytes>(pattern(10)), 3));
    // Refused descriptors close at once and are not queued.
    EXPECT_FALSE(sends.add(OwnedFd(), std::make_shared<const Bytes>(pattern(10)), 5));
    EXPECT_EQ(sends.abandon(), (std::vector<std::uint64_t>{7, 3}));
    EXPECT_EQ(sends.pollTimeoutMs(), -1);
    for (auto* pipe : {&first, &second}) {
        // Nothing was written before the end: the reader sees an empty, finished transfer.
        const auto read = readSelectionPipe(pipe->readEnd.get(), 100, std::chrono::seconds(30));
        EXPECT_EQ(read.status, Status::ok);
        EXPECT_TRUE(read.bytes.empty());
    }
}

} // namespace
} // namespace zelto
