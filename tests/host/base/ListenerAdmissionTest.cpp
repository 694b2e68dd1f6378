// Admission at a listener over real accepted sockets: a refused newcomer's socket is closed at
// once, the one the room names makes room (its own close runs), and the log line of each says
// whom it concerns: the refused newcomer, or the connection that was closed for another.
#include "host/base/ListenerAdmission.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPair.h"

namespace zelto {
namespace {

using std::chrono::seconds;

class ListenerAdmissionTest : public ::testing::Test {
protected:
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{context, {asio::ip::make_address("127.0.0.1"), 0}};
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;

    // A connection from `from`, as the listener accepts it.
    std::pair<asio::ip::tcp::socket, asio::ip::tcp::endpoint> arrive(const std::string& from) {
        auto client = std::make_unique<asio::ip::tcp::socket>(context);
        client->open(asio::ip::tcp::v4());
        client->bind({asio::ip::make_address(from), 0});
        client->connect(acceptor.local_endpoint());
        const auto remote = client->local_endpoint();
        clients.push_back(std::move(client));
        return {test::acceptFrom(acceptor, remote), remote};
    }
};

TEST_F(ListenerAdmissionTest, ClosesTheRefusedAndTheEvictedAndNamesEachInItsLine) {
    test::LogCapture log;
    std::vector<std::string> provenAsked;
    ListenerAdmission admission(
        Log::server, "authenticate",
        {.limits = {.perAddress = 1, .total = 2, .fairTurn = seconds(3), .earlyDrop = 1.0}},
        [&](const std::string& address, auto) {
            provenAsked.push_back(address);
            return false;
        });
    const ListenerAdmission::Clock::time_point t0{seconds(1000)};
    std::vector<std::string> evicted;
    const auto enter = [&](int key, const ListenerAdmission::Newcomer& newcomer) {
        admission.enter(reinterpret_cast<ListenerAdmission::Key>(static_cast<std::uintptr_t>(key)),
                        newcomer,
                        [&evicted, from = newcomer.source.address] { evicted.push_back(from); });
    };

    auto [first, firstFrom] = arrive("127.0.0.2");
    const auto a = admission.admit(first, firstFrom, t0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->source.address, "127.0.0.2");
    enter(1, *a);
    auto [second, secondFrom] = arrive("127.0.0.3");
    const auto b = admission.admit(second, secondFrom, t0);
    ASSERT_TRUE(b);
    enter(2, *b);
    EXPECT_EQ(provenAsked, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));

    // The room is full and in its turn: the newcomer is refused, its socket closed here.
    auto [third, thirdFrom] = arrive("127.0.0.4");
    EXPECT_FALSE(admission.admit(third, thirdFrom, t0 + seconds(1)));
    EXPECT_FALSE(third.is_open());
    EXPECT_EQ(log.matching("admission: refused 1 newcomer(s): every slot was taken").size(), 1u);
    EXPECT_EQ(log.matching("(the latest from 127.0.0.4)").size(), 1u);

    // Past its turn the oldest makes room: it is told to close, and the line names it, not the
    // newcomer that took its place.
    auto [fourth, fourthFrom] = arrive("127.0.0.5");
    const auto d = admission.admit(fourth, fourthFrom, t0 + seconds(4));
    ASSERT_TRUE(d);
    EXPECT_TRUE(fourth.is_open());
    EXPECT_EQ(evicted, (std::vector<std::string>{"127.0.0.2"}));
    const auto closed = log.matching("admission: closed 1 waiting to authenticate");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NE(closed[0].message.find("(the latest from 127.0.0.2)"), std::string::npos)
        << closed[0].message;
    EXPECT_EQ(closed[0].message.find("127.0.0.5"), std::string::npos) << closed[0].message;
    enter(4, *d);
    EXPECT_EQ(admission.waiting(), 2u);

    // One that proved itself or ended leaves; the one closed for room is not told twice.
    admission.proven(reinterpret_cast<ListenerAdmission::Key>(std::uintptr_t{2}));
    admission.ended(reinterpret_cast<ListenerAdmission::Key>(std::uintptr_t{1}), true,
                    t0 + seconds(5));
    EXPECT_EQ(admission.waiting(), 1u);
    EXPECT_EQ(evicted.size(), 1u);
}

} // namespace
} // namespace zelto
