// What a stranger on the network can make a listening host hold before it authenticates: the
// number of waiting connections per address and in all, the handshake deadline, and one PIN
// attempt per turn of the pairing state, over real loopback sockets from several source addresses.
#include "host/runtime/ConnectionServer.h"

#include <gtest/gtest.h>

#include <atomic>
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

DeviceInfo device(const std::string& name) {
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

    void start(SerialQueue::Duration handshakeTimeout = ClientConnection::kHandshakeTimeout) {
        ConnectionServer::Options options;
        options.processUser = "me";
        options.handshakeTimeout = handshakeTimeout;
        auto users = std::make_shared<UnavailableUserSessionManager>(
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

    // hello without proof; the helloAck's nonce.
    static Bytes sayHello(TestClient& client, const std::string& name) {
        client.sendControl(M::Hello{Hello{4, device(name), std::nullopt}});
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

TEST_F(ConnectionLimitsTest, ManySilentConnectionsFromOneAddressLeaveRoomForAnother) {
    start();
    std::vector<std::unique_ptr<TestClient>> silent;
    for (int i = 0; i < 200; ++i)
        silent.push_back(connect(1));
    // The first eight wait for their handshake; the rest were closed at once.
    std::size_t closed = 0;
    for (std::size_t i = 8; i < silent.size(); ++i)
        closed += silent[i]->waitForClose() ? 1 : 0;
    EXPECT_EQ(closed, 192u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(silent[i]->quietFor(10ms)) << i;
    EXPECT_FALSE(silent[0]->ended());

    auto other = connect(2);
    EXPECT_TRUE(pairs(*other));
    // Authenticated connections do not count: the second address still has its eight.
    std::vector<std::unique_ptr<TestClient>> more;
    for (int i = 0; i < 8; ++i)
        more.push_back(connect(2));
    auto ninth = connect(2);
    EXPECT_TRUE(ninth->waitForClose());
    for (auto& client : more)
        EXPECT_FALSE(client->ended());
    EXPECT_GE(log.matching("too many connections waiting to authenticate").size(), 1u);
}

TEST_F(ConnectionLimitsTest, AtMostSixtyFourWaitInAll) {
    start();
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int from = 1; from <= 8; ++from)
        for (int i = 0; i < 8; ++i)
            waiting.push_back(connect(from));
    auto beyond = connect(9);
    EXPECT_TRUE(beyond->waitForClose());
    // One of the waiting leaves; there is room again.
    waiting[0].reset();
    bool admitted = false;
    for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
        auto next = connect(9);
        if (!next->waitForClose(20ms)) {
            admitted = pairs(*next);
        }
    }
    EXPECT_TRUE(admitted);
}

TEST_F(ConnectionLimitsTest, AConnectionNotAuthenticatedByTheDeadlineIsClosed) {
    start(300ms);
    auto stalled = connect(1);
    sayHello(*stalled, "slow");
    auto paired = connect(2);
    ASSERT_TRUE(pairs(*paired));
    std::vector<Frame> frames;
    EXPECT_TRUE(stalled->waitForClose(10s, &frames));
    EXPECT_EQ(log.matching("handshake not finished in time").size(), 1u);
    // The authenticated one outlives the deadline and still answers.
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
