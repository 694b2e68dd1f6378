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
#include <asio/ip/tcp.hpp>

#include <system_error>

namespace zelto {

// Registers `fd` with the socket's reactor as the socket's descriptor; the socket owns it from
// then on. On failure the descriptor is closed and the error returned.
std::error_code adoptSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd);

} // namespace zelto
