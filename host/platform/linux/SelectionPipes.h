#pragma once
// A clipboard's bytes through pipes, as the Wayland clipboards move them (data control, the GNOME
// remote-desktop session): serving our own selection to each reader without ever blocking the
// thread that serves it (PipeSends), and reading an owner's pipe with a size cap and a deadline on
// each wait (readSelectionPipe).
//
// Threads: a PipeSends belongs to the one event thread that polls its descriptors (that thread
// calls blockPipeSignal() first). readSelectionPipe runs on any thread and blocks it for at most
// `step` per wait for more bytes.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "host/base/OwnedFd.h"
#include "host/platform/Pasteboard.h"
#include "kit/base/Bytes.h"

namespace zelto {

class PipeSends {
public:
    using Clock = std::chrono::steady_clock;

    // A transfer that ended and was closed: the tag given to add(), and whether every byte went.
    struct Ended {
        std::uint64_t tag = 0;
        bool ok = false;
    };

    // A transfer that makes no progress for `stall` is given up.
    explicit PipeSends(std::chrono::milliseconds stall) : stall_(stall) {}

    // SIGPIPE blocked on the calling thread: a reader that closes its pipe early must cost the
    // writer an EPIPE, not the process.
    static void blockPipeSignal();

    // Queues `data` for the pipe `fd`, made close-on-exec and non-blocking; false (the descriptor
    // closed, so the reader sees no data) when it refuses either.
    bool add(OwnedFd fd, std::shared_ptr<const Bytes> data, std::uint64_t tag = 0);
    // Writes what each pipe takes now; closes (the end of the data for its reader) and answers the
    // transfers that are done, failed, or stalled past their deadline, in the order added.
    std::vector<Ended> progress();
    // Closes every transfer under way; their tags, in the order added.
    std::vector<std::uint64_t> abandon();

    // A POLLOUT entry per transfer under way, appended to `fds`.
    void addPollFds(std::vector<pollfd>& fds) const;
    // How long a poll may wait before the next transfer stalls: -1 when none is under way, at most
    // a minute.
    int pollTimeoutMs() const;

private:
    struct Send {
        OwnedFd fd;
        std::shared_ptr<const Bytes> data;
        std::size_t offset = 0;
        std::uint64_t tag = 0;
        Clock::time_point deadline;
    };

    std::chrono::milliseconds stall_;
    std::deque<Send> sends_;
};

// Reads `fd` to its end: ok with the bytes, tooLarge as soon as more than `maxBytes` arrived,
// absent when a wait for more bytes lasts longer than `step` or the read fails.
Pasteboard::ImageData readSelectionPipe(int fd, std::size_t maxBytes,
                                        std::chrono::milliseconds step);

} // namespace zelto
