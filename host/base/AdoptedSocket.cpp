#include "host/base/AdoptedSocket.h"

#include <unistd.h>

#include "host/base/SerialQueue.h"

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

namespace {

// Never destroyed: connections may be made while the process exits.
SerialQueue& socketRegistrar() {
    static auto* queue = new SerialQueue("zelto.sockets");
    return *queue;
}

asio::ip::tcp::socket moveOnto(const asio::any_io_executor& executor,
                               asio::ip::tcp::socket socket) {
    if (!socket.is_open())
        return asio::ip::tcp::socket(executor);
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    const auto protocol = ec ? asio::ip::tcp::v6() : local.protocol();
    const auto fd = socket.release(ec);
    if (ec)
        return asio::ip::tcp::socket(executor);
    try {
        return asio::ip::tcp::socket(executor, protocol, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

} // namespace

void prepareSocketMoves() {
    socketRegistrar();
}

asio::ip::tcp::socket moveSocketTo(const asio::any_io_executor& executor,
                                   asio::ip::tcp::socket socket) {
    return socketRegistrar().sync(
        [&executor, &socket] { return moveOnto(executor, std::move(socket)); });
}

} // namespace zelto
