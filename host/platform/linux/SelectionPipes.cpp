/*
 * Serves selection bytes through non-blocking pipes and reads an owner's pipe to its end.
 * PipeSends keeps a deque of transfers, each with an offset and a deadline that every accepted
 * write pushes back. The event thread polls the descriptors from addPollFds with pollTimeoutMs,
 * then calls progress, which writes what each pipe takes and closes the finished, failed or
 * stalled transfers. readSelectionPipe alternates non-blocking reads with polls of at most step
 * each.
 */
#include "host/platform/linux/SelectionPipes.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelto {

namespace selectionpipes {
namespace {

// Written per call while the pipe takes it; the reader (often a compositor) reads it on its own
// main loop.
constexpr std::size_t kPiece = 64 * 1024;

// The set holding only SIGPIPE, used both to block it and to take a pending one.
sigset_t pipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

} // namespace
} // namespace selectionpipes

void PipeSends::blockPipeSignal() {
    const sigset_t set = selectionpipes::pipeSignal();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool PipeSends::add(OwnedFd fd, std::shared_ptr<const Bytes> data, std::uint64_t tag) {
    if (!fd || fcntl(fd.get(), F_SETFD, FD_CLOEXEC) < 0 ||
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) < 0)
        return false;
    // The deadline starts at add, so a reader that never reads is given up after one stall period.
    sends_.push_back({std::move(fd), std::move(data), 0, tag, Clock::now() + stall_});
    return true;
}

std::vector<PipeSends::Ended> PipeSends::progress() {
    std::vector<Ended> ended;
    const auto now = Clock::now();
    for (auto it = sends_.begin(); it != sends_.end();) {
        auto& send = *it;
        bool failed = false;
        // Writes pieces of at most kPiece until the pipe is full (EAGAIN), the data is out or a
        // write fails; e.g. 150 KiB goes as 64, 64 and 22 KiB when the pipe takes each.
        while (send.offset < send.data->size()) {
            const std::size_t size =
                std::min(selectionpipes::kPiece, send.data->size() - send.offset);
            const ssize_t n = ::write(send.fd.get(), send.data->data() + send.offset, size);
            if (n > 0) {
                send.offset += static_cast<std::size_t>(n);
                // Each accepted piece resets the deadline to a full stall period from the start of
                // this call.
                send.deadline = now + stall_;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n < 0 && errno == EPIPE) {
                // Taken here so it never reaches the process once the thread unblocks it.
                const sigset_t set = selectionpipes::pipeSignal();
                const timespec zero{};
                // A zero timeout takes the pending SIGPIPE without waiting.
                sigtimedwait(&set, nullptr, &zero);
            }
            // A write of zero bytes, or any error other than EINTR and EAGAIN, counts as a
            // failure.
            failed = true;
            break;
        }
        const bool done = send.offset == send.data->size();
        // A transfer that is neither finished nor failed stays until its deadline has passed;
        // erasing from the deque keeps the others in the order added.
        if (!done && !failed && send.deadline > now) {
            ++it;
            continue;
        }
        // Closed before anyone hears of it: the reader sees the end of the data.
        ended.push_back({send.tag, done && !failed});
        it = sends_.erase(it);
    }
    return ended;
}

std::vector<std::uint64_t> PipeSends::abandon() {
    std::vector<std::uint64_t> tags;
    for (const auto& send : sends_)
        tags.push_back(send.tag);
    sends_.clear();
    return tags;
}

void PipeSends::addPollFds(std::vector<pollfd>& fds) const {
    for (const auto& send : sends_)
        fds.push_back({send.fd.get(), POLLOUT, 0});
}

int PipeSends::pollTimeoutMs() const {
    if (sends_.empty())
        return -1;
    auto next = Clock::time_point::max();
    for (const auto& send : sends_)
        next = std::min(next, send.deadline);
    // Rounded up so the poll does not wake just before the deadline; a deadline already past gives
    // 0.
    return static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count(), 0, 60000));
}

Pasteboard::ImageData readSelectionPipe(int fd, std::size_t maxBytes,
                                        std::chrono::milliseconds step) {
    using ImageData = Pasteboard::ImageData;
    ImageData out;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return out;
    std::uint8_t buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // The cap is checked before appending: with maxBytes 100 and 80 bytes held, a read of
            // 30 answers tooLarge and drops everything.
            if (out.bytes.size() + static_cast<std::size_t>(n) > maxBytes)
                return {ImageData::Status::tooLarge, {}};
            out.bytes.insert(out.bytes.end(), buffer, buffer + n);
            continue;
        }
        // End of file: the owner closed its end after its last byte.
        if (n == 0) {
            out.status = ImageData::Status::ok;
            return out;
        }
        if (errno == EINTR)
            continue;
        // Any read error other than EINTR and EAGAIN answers a default result without the bytes.
        if (errno != EAGAIN)
            return {};
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
            // Each wait gets a full step, so the whole read has no time limit while bytes keep
            // coming.
            ready = ::poll(&p, 1, static_cast<int>(step.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return {}; // the owner stopped writing
    }
}

} // namespace zelto
