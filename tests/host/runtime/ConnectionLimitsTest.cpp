// What a stranger on the network can make a listening host hold before it authenticates: the
// number of waiting connections per address and in all (room for a newcomer is made by closing one
// that waits, never by refusing the newcomer), the hello and handshake deadlines, and one PIN
// attempt per turn of the pairing state, over real loopback sockets from several source addresses.
#include "host/runtime/ConnectionServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "host/runtime/PairingState.h"
#include "host/services/StandInServices.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "tests/support/FakeConsoleUserSource.h"
#include "tests/support/FakeServiceBundle.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestClient.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::TestClient;
using M = ControlMessage;

DeviceInfo phoneNamed(const std::string& name) {
    return DeviceInfo{name, "iPhone16,1", "17.5", Uuid::random()};
}

asio::ip::address source(int last) {
    return asio::ip::make_address("127.0.0." + std::to_string(last));
}

class ConnectionLimitsTest : public ::testing::Test {
protected:
    test::LogCapture log{true};
    test::FakeServiceBundle bundle;
    std::shared_ptr<ConnectionServer> server;
    std::uint16_t port = 0;

    void start(SerialQueue::Duration helloTimeout = ClientSession::kHelloTimeout,
               SerialQueue::Duration handshakeTimeout = ClientSession::kHandshakeTimeout,
               WaitingRoom::Limits admission = {},
               std::size_t perDevice = ConnectionServer::kMaxConnectionsPerDevice) {
        ConnectionServer::Options options;
        options.admission = admission;
        options.maxConnectionsPerDevice = perDevice;
        options.processUser = "me";
        options.helloTimeout = helloTimeout;
        options.handshakeTimeout = handshakeTimeout;
        auto users = std::make_shared<StandInUserSessionManager>(
            std::make_shared<FakeConsoleUserSource>("me"));
        server =
            std::make_shared<ConnectionServer>(bundle.services, 0, false, users, false, options);
        server->start();
        for (int i = 0; i < 500 && !server->boundPort(); ++i)
            std::this_thread::sleep_for(2ms);
        port = server->boundPort().value_or(0);
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        if (!server)
            return;
        server->stop();
        EXPECT_TRUE(server->waitForClosedConnections(10s));
    }

    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port}; }

    std::unique_ptr<TestClient> connect(int from) {
        return std::make_unique<TestClient>(endpoint(), source(from));
    }

    // Waits until the server counts `count` authenticated connections (its registry learns of an
    // authentication just after the client has read its helloAck).
    bool authenticatedCount(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            std::promise<std::size_t> done;
            server->clientSummaries(
                [&](std::vector<ClientSummary> list) { done.set_value(list.size()); });
            if (done.get_future().get() == count)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // hello without proof; the helloAck's nonce.
    static Bytes sayHello(TestClient& client, const std::string& name) {
        return sayHelloAs(client, phoneNamed(name));
    }
    static Bytes sayHelloAs(TestClient& client, const DeviceInfo& device) {
        client.sendControl(M::Hello{Hello{4, device, std::nullopt}});
        auto ack = client.readUntil<M::HelloAck>();
        EXPECT_TRUE(ack.has_value());
        return ack ? ack->payload.nonce : Bytes{};
    }

    bool pairs(TestClient& client) {
        const Bytes nonce = sayHello(client, "pad");
        client.sendControl(
            M::PairRequest{PairRequest{Pairing::pinProof(bundle.pairing->pin(), nonce)}});
        auto response = client.readUntil<M::PairResponse>();
        auto ack = client.readUntil<M::HelloAck>();
        return response && response->payload.success && ack && ack->payload.authenticated;
    }
};

TEST_F(ConnectionLimitsTest, ACrowdFromOneAddressTakesOneTurnThenIsRefused) {
    start();
    std::vector<std::unique_ptr<TestClient>> silent;
    for (int i = 0; i < 200; ++i)
        silent.push_back(connect(1));
    // The ninth closed the oldest of its address, which marked the address: from then on its
    // newcomers are refused while it holds its eight, and those eight stay.
    EXPECT_TRUE(silent[0]->waitForClose());
    for (std::size_t i = 1; i <= 8; ++i)
        EXPECT_TRUE(silent[i]->quietFor(10ms)) << i;
    std::size_t refused = 0;
    for (std::size_t i = 9; i < silent.size(); ++i)
        refused += silent[i]->waitForClose() ? 1 : 0;
    EXPECT_EQ(refused, 191u);

    auto other = connect(2);
    EXPECT_TRUE(pairs(*other));
    ASSERT_TRUE(authenticatedCount(1));
    // Authenticated connections do not count, and leave no mark: the second address still has
    // its eight, and a ninth closes the oldest of them.
    std::vector<std::unique_ptr<TestClient>> more;
    for (int i = 0; i < 8; ++i)
        more.push_back(connect(2));
    auto ninth = connect(2);
    EXPECT_TRUE(more[0]->waitForClose());
    for (std::size_t i = 1; i < more.size(); ++i)
        EXPECT_TRUE(more[i]->quietFor(10ms)) << i;
    EXPECT_TRUE(ninth->quietFor(10ms));
    EXPECT_TRUE(pairs(*ninth));
    other->sendControl(M::EchoRequest{EchoProbe{3, 0, {}}});
    EXPECT_TRUE(other->readUntil<M::EchoReply>());
    // One line per cause, however many there were.
    EXPECT_EQ(log.matching("admission: closed 1 waiting to authenticate to make room for newer "
                           "ones from the same network")
                  .size(),
              1u);
    EXPECT_EQ(log.matching("admission: refused 1 from networks").size(), 1u);
}

TEST_F(ConnectionLimitsTest, WhenTheRoomIsFullANewcomerClosesOneOfTheAddressHoldingTheMost) {
    start(ClientSession::kHelloTimeout, ClientSession::kHandshakeTimeout,
          {.perSource = 8, .total = 64});
    // Address 1 holds eight, addresses 2 to 9 seven each: 64 in all. Address 1's oldest has sent
    // its hello, so its second goes first.
    std::vector<std::vector<std::unique_ptr<TestClient>>> waiting(10);
    for (int from = 1; from <= 9; ++from)
        for (int i = 0; i < (from == 1 ? 8 : 7); ++i) {
            waiting[from].push_back(connect(from));
            if (from == 1 && i == 0)
                sayHello(*waiting[1][0], "typing");
        }
    auto newcomer = connect(20);
    EXPECT_TRUE(waiting[1][1]->waitForClose());
    EXPECT_TRUE(pairs(*newcomer));
    ASSERT_TRUE(authenticatedCount(1));
    EXPECT_TRUE(waiting[1][0]->quietFor(10ms));
    for (int from = 2; from <= 9; ++from)
        for (auto& client : waiting[from])
            EXPECT_FALSE(client->ended()) << from;
    // The paired newcomer left the room: one more fits without a closing. After it, address 1,
    // marked for the one it lost, goes first, whatever the others hold.
    auto fits = connect(21);
    auto beyond = connect(22);
    EXPECT_TRUE(waiting[1][2]->waitForClose());
    EXPECT_TRUE(fits->quietFor(10ms));
    EXPECT_TRUE(beyond->quietFor(10ms));
    EXPECT_FALSE(waiting[2][0]->ended());
    // Address 1 is marked: with the room full, its newcomer is refused and nobody else pays.
    auto marked = connect(1);
    EXPECT_TRUE(marked->waitForClose());
    EXPECT_TRUE(waiting[1][0]->quietFor(10ms));
    EXPECT_TRUE(waiting[1][3]->quietFor(10ms));
}

TEST_F(ConnectionLimitsTest, APairedDeviceNamingItselfCannotBeCrowdedOutAndHoldsAtMostItsShare) {
    start(ClientSession::kHelloTimeout, ClientSession::kHandshakeTimeout,
          {.perSource = 8, .total = 16}, 2);
    const auto phone = phoneNamed("phone");
    Bytes token;
    {
        auto first = connect(2);
        const Bytes nonce = sayHelloAs(*first, phone);
        first->sendControl(
            M::PairRequest{PairRequest{Pairing::pinProof(bundle.pairing->pin(), nonce)}});
        auto response = first->readUntil<M::PairResponse>();
        ASSERT_TRUE(response && response->payload.success && response->payload.token);
        token = *response->payload.token;
    }
    // The room is full of connections from sixteen addresses that have said hello.
    std::vector<std::unique_ptr<TestClient>> crowd;
    for (int i = 0; i < 16; ++i) {
        crowd.push_back(connect(100 + i));
        sayHello(*crowd.back(), "crowd");
    }
    // The device returns and names itself; a crowd from forty more addresses arrives before its
    // proof, each saying hello. Each makes room, and in the room the device's connection would
    // soon be the oldest, but it has left the room for the device's own slots.
    auto back = connect(3);
    const Bytes nonce = sayHelloAs(*back, phone);
    for (int i = 0; i < 40; ++i) {
        crowd.push_back(connect(150 + i));
        sayHello(*crowd.back(), "crowd");
    }
    back->sendControl(M::Hello{Hello{4, phone, Pairing::tokenProof(token, nonce)}});
    auto ack = back->readUntil<M::HelloAck>();
    ASSERT_TRUE(ack && ack->payload.authenticated);
    // Two more of the same device: the oldest of the three is closed with a bye.
    std::vector<std::unique_ptr<TestClient>> same;
    for (int i = 0; i < 2; ++i) {
        same.push_back(connect(4 + i));
        const Bytes n = sayHelloAs(*same.back(), phone);
        same.back()->sendControl(M::Hello{Hello{4, phone, Pairing::tokenProof(token, n)}});
        auto a = same.back()->readUntil<M::HelloAck>();
        ASSERT_TRUE(a && a->payload.authenticated);
    }
    std::vector<Frame> frames;
    EXPECT_TRUE(back->waitForClose(10s, &frames));
    for (auto& client : same) {
        client->sendControl(M::EchoRequest{EchoProbe{5, 0, {}}});
        EXPECT_TRUE(client->readUntil<M::EchoReply>());
    }
    EXPECT_EQ(log.matching("connection(s) of a device that opened more than 2").size(), 1u);
}

TEST_F(ConnectionLimitsTest, DeadlinesForTheHelloAndForTheWholeHandshake) {
    start(300ms, 1500ms);
    const auto started = std::chrono::steady_clock::now();
    auto silent = connect(1);
    auto stalled = connect(1);
    sayHello(*stalled, "slow");
    auto paired = connect(2);
    ASSERT_TRUE(pairs(*paired));
    // The silent one goes at the hello deadline; the one that said hello waits for the other.
    EXPECT_TRUE(silent->waitForClose(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_FALSE(stalled->ended());
    EXPECT_EQ(log.matching("no hello in time").size(), 1u);
    std::vector<Frame> frames;
    EXPECT_TRUE(stalled->waitForClose(10s, &frames));
    EXPECT_EQ(log.matching("handshake not finished in time").size(), 1u);
    EXPECT_EQ(log.matching("no hello in time").size(), 1u);
    // The authenticated one outlives both deadlines and still answers.
    paired->sendControl(M::EchoRequest{EchoProbe{7, 0, {}}});
    auto reply = paired->readUntil<M::EchoReply>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.seq, 7u);
}

TEST_F(ConnectionLimitsTest, WrongPINsRacedFromManyAddressesTestExactlyTenBeforeTheLockout) {
    start();
    constexpr int kClients = 40;
    constexpr int kGuesses = 4;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<Bytes> nonces;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connect(10 + i));
        nonces.push_back(sayHello(*clients.back(), "guess" + std::to_string(i)));
    }
    // Every client sends all its guesses at once, all clients together.
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            for (int g = 0; g < kGuesses; ++g)
                clients[static_cast<std::size_t>(i)]->sendControl(
                    M::PairRequest{PairRequest{Pairing::pinProof(
                        "wrong" + std::to_string(g), nonces[static_cast<std::size_t>(i)])}});
        });
    for (auto& t : threads)
        t.join();
    int refused = 0;
    int lockedOut = 0;
    for (auto& client : clients) {
        std::vector<Frame> frames;
        client->waitForClose(10s, &frames);
        for (const auto& frame : frames) {
            if (frame.type != FrameType::control)
                continue;
            const auto m = ControlCoder::decode(frame.payload);
            if (auto* r = m.as<M::PairResponse>(); r && !r->payload.success)
                ++refused;
            if (auto* e = m.as<M::Error>(); e && e->payload.code == "auth.lockout")
                ++lockedOut;
        }
    }
    EXPECT_EQ(refused, static_cast<int>(PairingState::kFailureThreshold));
    EXPECT_GT(lockedOut, 0);
    EXPECT_TRUE(bundle.pairing->isLockedOut());
}

} // namespace
} // namespace zelto
