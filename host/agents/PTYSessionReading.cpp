#include "host/agents/PTYSessionImpl.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "kit/base/Bytes.h"

namespace zelto {

namespace {

// Without a pidfd the child's end is looked for this often.
constexpr std::chrono::milliseconds kExitPollInterval{100};

} // namespace

void PTYSession::Impl::startMonitoring(int masterFD, int pidFD) {
    ZELTO_ASSERT_ON_QUEUE(queue);
    master.emplace(queue.context(), masterFD);
    armRead();
    auto weak = owner;
    if (pidFD >= 0) {
        pidfd.emplace(queue.context(), pidFD);
        pidfd->async_wait(asio::posix::stream_descriptor::wait_read, [weak](std::error_code ec) {
            auto self = weak.lock();
            if (self && !ec)
                self->impl_->handleExit();
        });
    } else {
        exitPoll = queue.repeating(kExitPollInterval, kExitPollInterval, [weak] {
            if (auto self = weak.lock())
                self->impl_->handleExit();
        });
    }
    statusTimer = queue.repeating(options.statusInterval, options.statusInterval, [weak] {
        if (auto self = weak.lock())
            self->impl_->evaluateStatus();
    });
}

std::size_t PTYSession::Impl::allowance() const {
    return handedOn >= outputLimit ? 0
                                   : static_cast<std::size_t>(std::min<std::uint64_t>(
                                         outputLimit - handedOn, readBuffer.size()));
}

void PTYSession::Impl::armRead() {
    ZELTO_ASSERT_ON_QUEUE(queue);
    if (!master)
        return;
    if (allowance() == 0) {
        held = true; // the mark moving arms the next read
        return;
    }
    held = false;
    master->async_wait(asio::posix::stream_descriptor::wait_read,
                       [weak = owner](std::error_code ec) {
                           auto self = weak.lock();
                           if (self && !ec)
                               self->impl_->drainOutput();
                       });
}

// Fills the read buffer from the terminal (up to kReadSize bytes and no further than the
// mark, however many reads that takes) and hands it on as one chunk. On Linux a master whose
// other side is closed for good reports EIO: that is its end of file.
PTYSession::Impl::ReadEnd PTYSession::Impl::readChunk() {
    ZELTO_ASSERT_ON_QUEUE(queue);
    std::size_t filled = 0;
    const std::size_t wanted = allowance();
    ReadEnd end = ReadEnd::wouldBlock;
    while (filled < wanted) {
        ssize_t n = ::read(master->native_handle(), readBuffer.data() + filled, wanted - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EIO)
            end = ReadEnd::endOfFile;
        // Other errors are passing: the next readiness tries again.
        break;
    }
    if (filled > 0)
        handleChunk(Bytes(readBuffer.data(), readBuffer.data() + filled));
    return end;
}

void PTYSession::Impl::drainOutput() {
    ZELTO_ASSERT_ON_QUEUE(queue);
    if (!master)
        return;
    if (exitValue) {
        drainAfterExit();
        return;
    }
    if (readChunk() == ReadEnd::endOfFile) {
        handleExit();
        return;
    }
    armRead();
}

void PTYSession::Impl::handleChunk(Bytes chunk) {
    ZELTO_ASSERT_ON_QUEUE(queue);
    handedOn += chunk.size();
    lastOutputWall = options.clock->wallNow();
    const auto text = asStringView(chunk);
    const bool changed = tracker.noteOutput(text, options.clock->monotonicNow());
    scrollback.append(text);
    screen.feed(text);
    if (changed && callbacks.onStatusChange)
        callbacks.onStatusChange(tracker.status());
    if (callbacks.onOutput)
        callbacks.onOutput(chunk);
}

void PTYSession::Impl::evaluateStatus() {
    ZELTO_ASSERT_ON_QUEUE(queue);
    if (exitCode)
        return;
    // Held at the mark with output waiting: the program is busy writing, not quiet.
    if (held && master && readable())
        tracker.noteOutput({}, options.clock->monotonicNow());
    auto evaluation = tracker.evaluate(options.clock->monotonicNow(),
                                       scrollback.tail(AgentStatusTracker::kPromptWindow));
    if (evaluation.statusChanged && callbacks.onStatusChange)
        callbacks.onStatusChange(tracker.status());
    if (evaluation.attention && callbacks.onAttention)
        callbacks.onAttention(displayName, *evaluation.attention);
}

bool PTYSession::Impl::readable() {
    pollfd p{master->native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void PTYSession::Impl::allowOutputUntil(std::uint64_t position) {
    ZELTO_ASSERT_ON_QUEUE(queue);
    outputLimit = position;
    if (exitValue && !exitCode)
        drainAfterExit();
    else if (held && allowance() > 0)
        armRead();
}

} // namespace zelto
