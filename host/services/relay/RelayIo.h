#pragma once
// One step of a non-blocking read, write or splice on a relayed connection's descriptors: the
// call is made again when a signal interrupted it, and "would block" is told apart from an error,
// so each caller only decides what the four outcomes mean for it.
//
// Threads: none of its own; called on the connection's thread.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace zelto {

struct RelayIoStep {
    enum class Kind {
        moved,      // `bytes` (more than none) were moved
        ended,      // the call returned 0: a read's end of stream
        wouldBlock, // nothing can move before the descriptor is ready
        failed,     // `error` (errno)
    };
    Kind kind = Kind::failed;
    std::size_t bytes = 0;
    int error = 0;
};

// `call` returns what read(2), recv(2), send(2) or splice(2) return, errno set on -1.
template <typename Call> RelayIoStep relayIoStep(Call&& call) {
    for (;;) {
        const ssize_t n = call();
        if (n > 0)
            return {RelayIoStep::Kind::moved, static_cast<std::size_t>(n), 0};
        if (n == 0)
            return {RelayIoStep::Kind::ended, 0, 0};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {RelayIoStep::Kind::wouldBlock, 0, 0};
        return {RelayIoStep::Kind::failed, 0, errno};
    }
}

} // namespace zelto
