#pragma once
// The listening end of a loopback connection a test makes to itself. Any program on the machine
// may connect to a listening port first (the host's own service scanner probes every one, and
// test programs run side by side), so the end taken is the accepted connection whose peer is the
// test's own connecting socket; strangers are closed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <cstring>

namespace zelto::test {

// The accepted connection from `own`, the test's connecting end (its local endpoint).
inline asio::ip::tcp::socket acceptFrom(asio::ip::tcp::acceptor& acceptor,
                                        const asio::ip::tcp::endpoint& own) {
    for (;;) {
        auto accepted = acceptor.accept();
        std::error_code ec;
        auto peer = accepted.remote_endpoint(ec);
        // A listener on "::" sees a v4 peer as v4-mapped.
        if (!ec && peer.address().is_v6() && peer.address().to_v6().is_v4_mapped())
            peer = {asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()),
                    peer.port()};
        if (!ec && peer == own)
            return accepted;
    }
}

inline asio::ip::tcp::socket acceptFrom(asio::ip::tcp::acceptor& acceptor,
                                        const asio::ip::tcp::socket& outside) {
    return acceptFrom(acceptor, outside.local_endpoint());
}

// The same for plain descriptors: the accepted descriptor, or -1 when accept fails.
inline int acceptFrom(int listener, int outside) {
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    if (::getsockname(outside, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0)
        return -1;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (fd < 0)
            return -1;
        if (peerLength == ownLength && std::memcmp(&peer, &own, ownLength) == 0)
            return fd;
        ::close(fd);
    }
}

} // namespace zelto::test
