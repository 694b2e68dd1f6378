#pragma once
// Hands asio a TCP socket that this process opened itself, non-blocking and close-on-exec
// (accept4 or socket with SOCK_NONBLOCK | SOCK_CLOEXEC), and tells asio the two things about it
// that asio cannot see and would otherwise spend a system call on for every connection: the
// descriptor is non-blocking already (asio sets FIONBIO before its first operation on a
// descriptor it was handed), and it duplicates no other descriptor (asio takes a possibly
// duplicated descriptor out of epoll before closing it; closing the one descriptor of a socket
// takes it out by itself).
//
// Threads: on the thread that runs the socket's io_context.
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>

namespace zelto {

// Registers `fd` with the socket's reactor as the socket's descriptor; the socket owns it from
// then on. On failure the descriptor is closed and the error returned.
std::error_code adoptSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd);

// The accepted `socket` moved onto `executor`'s reactor by its descriptor (a socket already there
// is moved all the same); closed when it cannot be. The move runs on a thread of its own
// ("zelto.sockets"), which allocates nothing else: the reactor keeps what it makes for every
// socket it has served (its per-descriptor state, pooled and never freed), and made there those
// states lie together instead of one among each connection's objects, whose pages then go back
// to the system once a crowd has gone. From any thread; waits for that thread.
asio::ip::tcp::socket moveSocketTo(const asio::any_io_executor& executor,
                                   asio::ip::tcp::socket socket);

// Makes the thread moveSocketTo uses, with its descriptors, if it is not made yet: a listener
// calls it as it starts, so a first connection accepted while descriptors are exhausted still has
// it. Any thread.
void prepareSocketMoves();

} // namespace zelto
