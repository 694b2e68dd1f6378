// What a stranger on the network can make a listening host hold before it authenticates: the
// number of waiting connections per address and in all (each a fair turn, then room is made by
// closing the oldest), the head start of an address a device proved itself from, the hello and
// handshake deadlines, and one PIN attempt per turn of the pairing state, over real loopback
// sockets from several source addresses.
#include "host/runtime/ConnectionServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "host/runtime/PairingState.h"
#include "host/services/StandInServices.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "tests/support/Eventually.h"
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
        test::eventually([&] { return server->boundPort().has_value(); });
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
        return test::eventually([&] {
            std::promise<std::size_t> done;
            server->clientSummaries(
                [&](std::vector<ClientSummary> list) { done.set_value(list.size()); });
            return done.get_future().get() == count;
        });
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

    // Pairs `device` from the address `from` with the PIN, waits until the server counts it as
    // the one authenticated connection (its address is proven from then on) and closes it; the
    // device's token, or none when any of that failed.
    std::optional<Bytes> pairedToken(int from, const DeviceInfo& device) {
        auto client = connect(from);
        const Bytes nonce = sayHelloAs(*client, device);
        client->sendControl(
            M::PairRequest{PairRequest{Pairing::pinProof(bundle.pairing->pin(), nonce)}});
        auto response = client->readUntil<M::PairResponse>();
        if (!response || !response->payload.success || !response->payload.token ||
            !authenticatedCount(1))
            return std::nullopt;
        return response->payload.token;
    }
};

TEST_F(ConnectionLimitsTest, ACrowdFromOneAddressHoldsItsShareAndCostsNobodyElse) {
    start();
    std::vector<std::unique_ptr<TestClient>> silent;
    for (int i = 0; i < 200; ++i)
        silent.push_back(connect(1));
    // The first eight wait in their turn; every later one from the address is refused at once.
    std::size_t refused = 0;
    for (std::size_t i = 8; i < silent.size(); ++i)
        refused += silent[i]->waitForClose() ? 1 : 0;
    EXPECT_EQ(refused, 192u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(silent[i]->quietFor(10ms)) << i;

    auto other = connect(2);
    EXPECT_TRUE(pairs(*other));
    ASSERT_TRUE(authenticatedCount(1));
    other->sendControl(M::EchoRequest{EchoProbe{3, 0, {}}});
    EXPECT_TRUE(other->readUntil<M::EchoReply>());
    // One line for the cause, however many there were.
    EXPECT_EQ(log.matching("admission: refused 1 newcomer(s): their address had its share").size(),
              1u);
    EXPECT_TRUE(log.matching("admission: closed").empty());
}

TEST_F(ConnectionLimitsTest, PastItsTurnTheOldestOfAFullAddressMakesRoom) {
    start(ClientSession::kHelloTimeout, ClientSession::kHandshakeTimeout,
          {.perAddress = 2, .total = 64, .fairTurn = 300ms, .earlyDrop = 1.0});
    auto first = connect(1);
    auto second = connect(1);
    ASSERT_TRUE(first->quietFor(400ms));
    auto third = connect(1);
    EXPECT_TRUE(first->waitForClose());
    EXPECT_TRUE(second->quietFor(10ms));
    EXPECT_TRUE(pairs(*third));
    // Closed for room is no fault: the address is not marked, so the next one takes its turn.
    auto fourth = connect(1);
    EXPECT_TRUE(pairs(*fourth));
}

TEST_F(ConnectionLimitsTest, AnAddressADeviceProvedItselfFromGetsInThroughAFullRoom) {
    start(ClientSession::kHelloTimeout, ClientSession::kHandshakeTimeout,
          {.perAddress = 8, .total = 16, .fairTurn = 60s, .earlyDrop = 1.0});
    const auto phone = phoneNamed("phone");
    const auto paired = pairedToken(2, phone);
    ASSERT_TRUE(paired);
    const Bytes token = *paired;
    EXPECT_TRUE(bundle.services->trustStore->provenAddresses().contains("127.0.0.2"));
    // The room fills with connections from sixteen addresses, all in their turn.
    std::vector<std::unique_ptr<TestClient>> crowd;
    for (int i = 0; i < 16; ++i)
        crowd.push_back(connect(100 + i));
    for (auto& client : crowd)
        sayHello(*client, "crowd");
    auto stranger = connect(3);
    EXPECT_TRUE(stranger->waitForClose());
    // The phone's address is let in, costs nobody a slot, and authenticates.
    auto back = connect(2);
    const Bytes nonce = sayHelloAs(*back, phone);
    back->sendControl(M::Hello{Hello{4, phone, Pairing::tokenProof(token, nonce)}});
    auto ack = back->readUntil<M::HelloAck>();
    ASSERT_TRUE(ack && ack->payload.authenticated);
    for (auto& client : crowd)
        EXPECT_FALSE(client->ended());
    EXPECT_EQ(log.matching("admission: refused 1 newcomer(s): every slot was taken").size(), 1u);
}

TEST_F(ConnectionLimitsTest, AHelloNamingADeviceEarnsNoRightAndADeviceHoldsAtMostItsShare) {
    start(ClientSession::kHelloTimeout, ClientSession::kHandshakeTimeout,
          {.perAddress = 8, .total = 4, .fairTurn = 60s, .earlyDrop = 1.0}, 2);
    const auto phone = phoneNamed("phone");
    const auto paired = pairedToken(2, phone);
    ASSERT_TRUE(paired);
    const Bytes token = *paired;
    // The phone returns from its address and waits before its proof.
    auto back = connect(2);
    const Bytes nonce = sayHelloAs(*back, phone);
    // Claimants from four other addresses name the paired phone or an unpaired device: they wait
    // like anyone, in the room's four slots, and close nothing.
    std::vector<std::unique_ptr<TestClient>> claimants;
    for (int i = 0; i < 4; ++i) {
        claimants.push_back(connect(10 + i));
        sayHelloAs(*claimants.back(), i % 2 ? phone : phoneNamed("unpaired"));
    }
    auto fifth = connect(14);
    EXPECT_TRUE(fifth->waitForClose());
    for (auto& client : claimants)
        EXPECT_TRUE(client->quietFor(10ms));
    back->sendControl(M::Hello{Hello{4, phone, Pairing::tokenProof(token, nonce)}});
    auto ack = back->readUntil<M::HelloAck>();
    ASSERT_TRUE(ack && ack->payload.authenticated);
    // Two more of the same device: the oldest of the three is closed with a bye.
    std::vector<std::unique_ptr<TestClient>> same;
    for (int i = 0; i < 2; ++i) {
        same.push_back(connect(2));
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

// A paired device that names another in its first hello and then proves itself as itself earns
// rights for itself only: the other device's addresses stay as they were, and its session is not
// counted against the other's share.
TEST_F(ConnectionLimitsTest, RightsFollowTheProofNotTheDeviceAHelloNamed) {
    start();
    const auto a = phoneNamed("a");
    const auto b = phoneNamed("b");
    const auto pairedFrom = [&](int from, const DeviceInfo& device) -> std::optional<Bytes> {
        auto client = connect(from);
        const Bytes nonce = sayHelloAs(*client, device);
        client->sendControl(
            M::PairRequest{PairRequest{Pairing::pinProof(bundle.pairing->pin(), nonce)}});
        auto response = client->readUntil<M::PairResponse>();
        if (!response || !response->payload.success || !response->payload.token)
            return std::nullopt;
        return response->payload.token;
    };
    const auto tokenB = pairedFrom(3, b);
    ASSERT_TRUE(tokenB);
    // A stays connected from its own address.
    auto sessionA = connect(2);
    const Bytes nonceA = sayHelloAs(*sessionA, a);
    sessionA->sendControl(
        M::PairRequest{PairRequest{Pairing::pinProof(bundle.pairing->pin(), nonceA)}});
    ASSERT_TRUE(sessionA->readUntil<M::PairResponse>());
    ASSERT_TRUE(authenticatedCount(1));
    const auto addressesOf = [&](const Uuid& device) {
        std::vector<std::string> list;
        for (const auto& entry : bundle.services->trustStore->provenAddresses().entries())
            if (entry.deviceID == device)
                list.push_back(entry.address);
        return list;
    };
    ASSERT_EQ(addressesOf(a.deviceID), (std::vector<std::string>{"127.0.0.2"}));

    // B, from eight new addresses: a hello naming A, then its own proof.
    std::vector<std::unique_ptr<TestClient>> claimants;
    for (int i = 0; i < 8; ++i) {
        claimants.push_back(connect(20 + i));
        const Bytes nonce = sayHelloAs(*claimants.back(), a);
        claimants.back()->sendControl(M::Hello{Hello{4, b, Pairing::tokenProof(*tokenB, nonce)}});
        auto ack = claimants.back()->readUntil<M::HelloAck>();
        ASSERT_TRUE(ack && ack->payload.authenticated) << i;
    }
    ASSERT_TRUE(authenticatedCount(9));
    EXPECT_EQ(addressesOf(a.deviceID), (std::vector<std::string>{"127.0.0.2"}));
    EXPECT_EQ(addressesOf(b.deviceID).size(), 8u);
    sessionA->sendControl(M::EchoRequest{EchoProbe{9, 0, {}}});
    EXPECT_TRUE(sessionA->readUntil<M::EchoReply>());
    EXPECT_TRUE(log.matching("connection(s) of a device that opened more than").empty());
}

// A device that pairs again holds a new token: its sessions that proved the old one end, the new
// one stays.
TEST_F(ConnectionLimitsTest, PairingAgainEndsTheSessionsOfTheOldToken) {
    start();
    const auto phone = phoneNamed("phone");
    const auto pairOn = [&](TestClient& client) -> std::optional<Bytes> {
        const Bytes nonce = sayHelloAs(client, phone);
        client.sendControl(
            M::PairRequest{PairRequest{Pairing::pinProof(bundle.pairing->pin(), nonce)}});
        auto response = client.readUntil<M::PairResponse>();
        if (!response || !response->payload.success || !response->payload.token)
            return std::nullopt;
        return response->payload.token;
    };
    auto first = connect(2);
    const auto oldToken = pairOn(*first);
    ASSERT_TRUE(oldToken);
    auto second = connect(3);
    const Bytes nonce = sayHelloAs(*second, phone);
    second->sendControl(M::Hello{Hello{4, phone, Pairing::tokenProof(*oldToken, nonce)}});
    auto ack = second->readUntil<M::HelloAck>();
    ASSERT_TRUE(ack && ack->payload.authenticated);
    ASSERT_TRUE(authenticatedCount(2));

    auto again = connect(4);
    ASSERT_TRUE(pairOn(*again));
    EXPECT_TRUE(first->waitForClose(10s));
    EXPECT_TRUE(second->waitForClose(10s));
    again->sendControl(M::EchoRequest{EchoProbe{4, 0, {}}});
    EXPECT_TRUE(again->readUntil<M::EchoReply>());
    EXPECT_TRUE(authenticatedCount(1));
    EXPECT_EQ(log.matching("of a device that paired again").size(), 1u);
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
