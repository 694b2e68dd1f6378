// A relayed request's body on its way from the client's connection to the backend's, over real
// loopback sockets. A later read that holds the body's end with a pipelined request glued to it
// gives the backend the body's end only, through the pipe (a body of known length, where the
// glued request is not even read) and through the buffer (a chunked one, read whole to find its
// end: the glued request and the trailer fields are dropped).
#include "host/services/relay/RelayPump.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/services/relay/RelayRequestBody.h"
#include "tests/support/LoopbackPair.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Kind = RelayBodyFraming::Kind;

constexpr auto kBound = 10s;

// What arrives on `socket` until `wanted` bytes have come or `within` has passed with nothing new.
std::string received(asio::ip::tcp::socket& socket, std::size_t wanted,
                     std::chrono::milliseconds within) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (got.size() < wanted || within > 0ms) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        const auto wait = got.size() < wanted ? 50ms : within;
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            if (got.size() >= wanted || std::chrono::steady_clock::now() > deadline)
                break;
            continue;
        }
        char buffer[4096];
        const auto n = ::recv(socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

class RelayPumpTest : public ::testing::Test {
protected:
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{context, {asio::ip::make_address("127.0.0.1"), 0}};

    // A connected pair: the outside end and the end the relay holds.
    std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connected() {
        asio::ip::tcp::socket outside(context);
        outside.connect(acceptor.local_endpoint());
        auto inside = test::acceptFrom(acceptor, outside);
        return {std::move(outside), std::move(inside)};
    }
};

TEST_F(RelayPumpTest, ALaterPieceWithARequestGluedToItSendsOnlyTheBodysEnd) {
    const std::string next = "GET /p/1/ HTTP/1.1\r\nX-Zelto-Token: t\r\n\r\n";
    struct Case {
        const char* name;
        RelayBodyFraming framing;
        std::string body;
        std::size_t split;    // the first piece came with the head
        std::string backend;  // what the backend gets of the later piece
        bool gluedLeftUnread; // the pipe takes no more than the body off the client's socket
    };
    const std::vector<Case> cases = {
        {"length, through the pipe", {Kind::length, 11}, "body-bytes!", 4, "-bytes!", true},
        {"length, its last byte", {Kind::length, 11}, "body-bytes!", 10, "!", true},
        {"chunked, through the buffer",
         {Kind::chunked, 0},
         "5\r\nhello\r\n0\r\nA: b\r\n\r\n",
         6,
         "lo\r\n0\r\n\r\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, fromClient] = connected();
        auto [toBackend, backend] = connected();
        RequestBodyTracker tracker(c.framing);
        std::string first;
        ASSERT_EQ(tracker.take(std::string_view(c.body).substr(0, c.split), first), c.split);
        asio::write(client, asio::buffer(c.body.substr(c.split) + next));

        bool passed = false;
        bool broke = false;
        bool over = false;
        auto pump = std::make_shared<RelayPump>(
            fromClient, toBackend, &tracker,
            RelayPump::Events{.stopped = [&] { return over; },
                              .ended = [&] { broke = true; },
                              .failed = [&] { broke = true; },
                              .malformed = [&] { broke = true; },
                              .bodyPassed = [&] { passed = true; },
                              .hold = [] { return std::shared_ptr<void>(); }});
        pump->run();
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!passed && !broke && std::chrono::steady_clock::now() < deadline)
            context.run_one_for(10ms);
        ASSERT_TRUE(passed);
        EXPECT_FALSE(broke);
        EXPECT_TRUE(pump->finished());
        // Nothing more comes than the body's end, however long one waits.
        EXPECT_EQ(received(backend, c.backend.size(), 200ms), c.backend);
        if (c.gluedLeftUnread) {
            EXPECT_EQ(received(fromClient, next.size(), 0ms), next);
        }
        // Whatever is still pending finds the case over before its locals go.
        over = true;
        fromClient.close();
        toBackend.close();
        context.restart();
        context.poll();
        context.restart();
    }
}

} // namespace
} // namespace zelto
