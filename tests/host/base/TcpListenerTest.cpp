// The accept loop over real loopback sockets: every waiting connection is handed over with the
// peer's address accept gave, on a socket asio can read, write and close.
#include "host/base/TcpListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace zelto {
namespace {

// A client socket connected to 127.0.0.1:`port` from `source` (an address of 127/8).
int connectFrom(const char* source, std::uint16_t port) {
    // sin_port stays 0 from the value-initialization, so bind picks a free port on the chosen
    // source address; localPort reads it back later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect completes against the listen backlog even though nothing has called accept yet.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    return fd;
}

// The kernel-chosen port of a client socket, which must equal the peer port the listener reports.
std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(TcpListenerTest, HandsOverEveryConnectionWithItsPeerOnAWorkingSocket) {
    asio::io_context context;
    auto listener = std::make_shared<TcpListener>(context, TcpListener::Options{}, Log::relay);
    // A result that tests false means listening started; anything else ends the test here.
    ASSERT_FALSE(listener->bindAndListen());
    // Dereferenced without a check, relying on port() holding the bound port once bindAndListen
    // has succeeded.
    const auto port = *listener->port();

    // Connected before the loop starts, so that several wait at once for one readiness.
    const std::vector<const char*> sources = {"127.0.0.1", "127.0.0.2", "127.0.3.4"};
    std::vector<int> clients;
    for (const auto* source : sources)
        clients.push_back(connectFrom(source, port));

    struct Accepted {
        asio::ip::tcp::endpoint peer;
        std::string received;
        bool echoed = false;
    };
    // Filled inside the accept handler; the shared records are kept alive both here and by the
    // completion handlers.
    std::vector<std::shared_ptr<Accepted>> accepted;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;
    listener->start(
        [&](asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
            auto record = std::make_shared<Accepted>();
            record->peer = peer;
            // Five bytes, the length of "hello", so async_read completes only once each client's
            // whole message has arrived.
            record->received.resize(5);
            // Moved into a shared pointer so the read and write handlers keep the socket alive;
            // the sockets vector lets the test close them later.
            auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
            accepted.push_back(record);
            sockets.push_back(shared);
            asio::async_read(*shared, asio::buffer(record->received),
                             [record, shared](std::error_code ec, std::size_t) {
                                 // On a read error the handler returns before writing, so echoed
                                 // stays false and the wait below runs to its deadline.
                                 ASSERT_FALSE(ec) << ec.message();
                                 // Sends back the same five bytes that were read.
                                 asio::async_write(*shared, asio::buffer(record->received),
                                                   [record](std::error_code ec, std::size_t) {
                                                       record->echoed = !ec;
                                                   });
                             });
        },
        [](std::error_code ec) { ADD_FAILURE() << "listener failed: " << ec.message(); });
    // The sends happen before the context runs; the bytes wait in the kernel until the accepted
    // sockets read them.
    for (int fd : clients)
        ASSERT_EQ(::send(fd, "hello", 5, 0), 5);

    // Done only when every client has an accepted record and every echo write has completed.
    const auto allEchoed = [&] {
        if (accepted.size() != clients.size())
            return false;
        for (const auto& record : accepted)
            if (!record->echoed)
                return false;
        return true;
    };
    // The context is run in 20 ms slices until all echoes are in or 20 seconds pass; nothing else
    // runs the handlers.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!allEchoed() && std::chrono::steady_clock::now() < end)
        context.run_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(allEchoed()) << accepted.size() << " accepted";

    // Each peer is the client's own address and port, as accept gave it (IPv4 clients of a
    // dual-stack listener show as IPv4-mapped IPv6 addresses).
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Accept order is not assumed, so every record is searched for the client's address and
        // port.
        const auto expected = asio::ip::make_address_v4(sources[i]);
        bool found = false;
        for (const auto& record : accepted) {
            auto address = record->peer.address();
            // A mapped IPv6 address is turned back into IPv4 so it compares equal to the client's
            // source.
            if (address.is_v6() && address.to_v6().is_v4_mapped())
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            if (address == expected && record->peer.port() == localPort(clients[i]))
                found = true;
        }
        EXPECT_TRUE(found) << sources[i];
        char echo[5];
        // MSG_WAITALL blocks until all five echoed bytes have arrived.
        EXPECT_EQ(::recv(clients[i], echo, sizeof echo, MSG_WAITALL), 5);
        EXPECT_EQ(std::string(echo, 5), "hello");
    }

    // Closing an accepted socket ends its client's stream.
    for (auto& socket : sockets)
        socket->close();
    for (int fd : clients) {
        char byte = 0;
        // recv returns 0 at end of stream, after the accepted socket was closed.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
    // The listener is closed only after every accepted socket has been checked.
    listener->close();
}

} // namespace
} // namespace zelto
