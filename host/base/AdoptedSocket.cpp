#include "host/base/AdoptedSocket.h"

#include <unistd.h>

namespace zelto {

namespace {

// The socket's state flags are asio's own; a class derived from the socket may name its
// implementation, and through it mark what is known of the descriptor.
struct SocketState : asio::ip::tcp::socket {
    static void markNonBlockingAndSole(asio::ip::tcp::socket& socket) {
        namespace ops = asio::detail::socket_ops;
        auto& state = (socket.*(&SocketState::impl_)).get_implementation().state_;
        // As asio's own after its first operation: the descriptor non-blocking for asio's
        // sake, while the socket's synchronous calls still wait as the user has not asked
        // otherwise.
        state |= ops::internal_non_blocking;
        state &= static_cast<ops::state_type>(~ops::possible_dup);
    }
};

} // namespace

std::error_code adoptSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd) {
    std::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    SocketState::markNonBlockingAndSole(socket);
    return {};
}

} // namespace zelto
