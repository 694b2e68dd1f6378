// How the GNOME pasteboard reads an owner's pipe: whole, capped, or given up when the owner
// stops writing; the compositor's side is a plain pipe here.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/base/OwnedFd.h"
#include "host/platform/gnome/GnomePasteboard.h"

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

TEST(GnomePasteboardPipeTest, ReadsToTheEndUnlessTheLimitIsPassed) {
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
            GnomePasteboard::readPipe(pipe.readEnd.get(), c.maxBytes, std::chrono::seconds(30));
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

TEST(GnomePasteboardPipeTest, AnOwnerThatStopsWritingAnswersNothing) {
    // Some bytes, then silence with the pipe still open: the wait for more ends the read.
    Pipe pipe;
    auto thread = writer(pipe, pattern(100), /*close=*/false);
    thread.join();
    const auto read =
        GnomePasteboard::readPipe(pipe.readEnd.get(), 1000, std::chrono::milliseconds(50));
    EXPECT_EQ(read.status, Status::absent);
    EXPECT_TRUE(read.bytes.empty());
}

} // namespace
} // namespace zelto
