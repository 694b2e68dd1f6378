// The handshake over real loopback sockets: one row per message sequence, with the replies the
// client sees and whether the connection ends open or closed.
#include "host/runtime/ClientConnection.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/base/HostDevice.h"
#include "host/base/TrustStore.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "tests/host/runtime/ConnectionHarness.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::ConnectionHarness;
using test::Peer;
using M = ControlMessage;

// What the client received, one word per message: "helloAck(false)", "helloAck(true)",
// "pairResponse(true)", "error(auth.order)", a case name for anything else.
std::string describeReceived(const ControlMessage& m) {
    if (auto* ack = m.as<M::HelloAck>())
        return std::string("helloAck(") + (ack->payload.authenticated ? "true" : "false") + ")";
    if (auto* pair = m.as<M::PairResponse>())
        return std::string("pairResponse(") + (pair->payload.success ? "true" : "false") + ")";
    if (auto* error = m.as<M::Error>())
        return "error(" + error->payload.code + ")";
    return std::string(m.name());
}

class HandshakeTest : public ::testing::Test {
protected:
    // Installed before the first connection and removed after the last has closed, so the log
    // sink is never swapped while a connection's thread may be logging.
    test::LogCapture log;
    test::FakeServiceBundle bundle;
    ConnectionHarness harness{bundle};
    DeviceInfo device = ConnectionHarness::device("iPad");

    M hello(std::optional<Bytes> proof = std::nullopt, std::uint32_t version = 4) {
        return M::Hello{Hello{version, device, std::move(proof)}};
    }
    M pairRequest(const Bytes& nonce, std::optional<std::string> pin = std::nullopt) {
        return M::PairRequest{
            PairRequest{Pairing::pinProof(pin ? *pin : bundle.pairing->pin(), nonce)}};
    }
    // Reads what arrives until the stream ends or stays quiet; returns the descriptions.
    std::vector<std::string> drain(Peer& peer, bool& closed,
                                   std::chrono::milliseconds quiet = 300ms) {
        std::vector<std::string> seen;
        closed = false;
        for (;;) {
            auto frame = peer->readFrame(quiet);
            if (!frame) {
                closed = peer->ended();
                return seen;
            }
            seen.push_back(describeReceived(ControlCoder::decode(frame->payload)));
        }
    }
    Bytes lastNonce;
    // Sends hello, returns the nonce of the ack.
    std::optional<Bytes> helloForNonce(Peer& peer) {
        peer->sendControl(hello());
        auto m = peer->readControl();
        if (!m || !m->is<M::HelloAck>())
            return std::nullopt;
        return m->as<M::HelloAck>()->payload.nonce;
    }
};

TEST_F(HandshakeTest, FirstHelloIsAnsweredWithANonceAndCountsOneAttempt) {
    auto peer = harness.connect();
    peer->sendControl(hello());
    auto m = peer->readControl();
    // The host answers with its own identity, here the fixed description from the fake services: a
    // 16-byte nonce, authenticated false, and the device ID already stored in the trust store's
    // settings.
    ASSERT_TRUE(m && m->is<M::HelloAck>());
    const auto& ack = m->as<M::HelloAck>()->payload;
    EXPECT_EQ(ack.protocolVersion, 4u);
    EXPECT_FALSE(ack.authenticated);
    EXPECT_EQ(ack.nonce.size(), 16u);
    EXPECT_EQ(ack.device.name, "Test Box");
    EXPECT_EQ(ack.device.model, "Test Model");
    EXPECT_EQ(ack.device.osVersion, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(ack.device.deviceID, *bundle.trustStore->settings().hostDeviceID);
    // Each log line must appear exactly once, so a second hello log for this first message would
    // fail the test.
    EXPECT_EQ(log.matching("hello: device=iPad clientProto=v4 hostProto=v4 authProof=false").size(),
              1u);
    EXPECT_EQ(
        log.matching("helloAck sent (authenticated:false) → client should show PIN entry").size(),
        1u);
    // Four more unproven hellos reach the limit of five: the fifth is refused.
    for (int i = 0; i < 3; ++i) {
        peer->sendControl(hello());
        auto again = peer->readControl();
        ASSERT_TRUE(again && again->is<M::HelloAck>());
        // Every further unproven hello is answered with a fresh nonce, never a repeat of the
        // first.
        EXPECT_NE(again->as<M::HelloAck>()->payload.nonce, ack.nonce);
    }
    // This is hello number five (one before the loop, three in it), so instead of an ack it draws
    // auth.tooManyAttempts, and drain sees the stream end right after.
    peer->sendControl(hello());
    bool closed = false;
    EXPECT_EQ(drain(peer, closed), std::vector<std::string>{"error(auth.tooManyAttempts)"});
    EXPECT_TRUE(closed);
}

// The state table: each row a message sequence from a fresh connection, the replies the client
// sees in order, and whether the connection ends closed.
TEST_F(HandshakeTest, StateTable) {
    // One row per scenario: the script writes to a fresh connection, replies lists the expected
    // descriptions in order, and closed says whether the host ended the stream.
    struct Row {
        const char* name;
        std::function<void(Peer&)> script;
        std::vector<std::string> replies;
        bool closed;
    };
    // The token comes from a full pairing on a connection of its own, made before any row runs.
    // value_or turns a failed pairing into an empty token, so the size assertion that follows
    // fails instead of the test throwing.
    const Bytes token = [&] {
        auto peer = harness.connect();
        auto t = harness.pair(peer, device);
        peer->sendControl(M::Bye{});
        return t.value_or(Bytes{});
    }();
    ASSERT_EQ(token.size(), 32u);

    const std::vector<Row> rows = {
        {"hello v4", [&](Peer& p) { p->sendControl(hello()); }, {"helloAck(false)"}, false},
        {"hello v3 before anything",
         [&](Peer& p) { p->sendControl(hello(std::nullopt, 3)); },
         {"error(proto.version)"},
         true},
        {"hello v5 after a nonce",
         [&](Peer& p) {
             // A version check applies to every hello, not only the first. After one good hello
             // has produced a nonce, a version 5 hello still gets proto.version and the connection
             // closes.
             p->sendControl(hello());
             p->sendControl(hello(std::nullopt, 5));
         },
         {"helloAck(false)", "error(proto.version)"},
         true},
        {"token proof over the current nonce",
         [&](Peer& p) {
             // helloForNonce has already read the first helloAck. A token proof over that same
             // nonce authenticates, and the four state pushes follow the confirming ack.
             auto nonce = helloForNonce(p);
             p->sendControl(hello(Pairing::tokenProof(token, nonce.value_or(Bytes{}))));
         },
         {"helloAck(true)", "hostState", "networkStatus", "agentList", "serviceList"},
         false},
        {"wrong token proof",
         [&](Peer& p) {
             // A proof made from a token the host never issued leaves the client unauthenticated
             // but connected, with a renewed ack.
             auto nonce = helloForNonce(p);
             p->sendControl(hello(Pairing::tokenProof(Bytes(32, 7), nonce.value_or(Bytes{}))));
         },
         {"helloAck(false)"},
         false},
        {"pairRequest before hello",
         [&](Peer& p) { p->sendControl(pairRequest(Bytes(16, 0))); },
         {"error(auth.order)"},
         true},
        {"right PIN",
         [&](Peer& p) {
             // The PIN proof uses the host's current PIN over the nonce just received. It is
             // answered with pairResponse(true), then a confirming ack and the pushes.
             auto nonce = helloForNonce(p);
             p->sendControl(pairRequest(nonce.value_or(Bytes{})));
         },
         {"pairResponse(true)", "helloAck(true)", "hostState", "networkStatus", "agentList",
          "serviceList"},
         false},
        {"wrong PIN",
         [&](Peer& p) {
             // A wrong PIN is only refused (pairResponse(false)), and the connection stays open
             // for another try.
             auto nonce = helloForNonce(p);
             p->sendControl(pairRequest(nonce.value_or(Bytes{}), "not the pin"));
         },
         {"pairResponse(false)"},
         false},
        {"bye before authentication",
         [&](Peer& p) {
             // Bye ends the connection even before authentication. The only reply is the ack to
             // the hello sent before it.
             p->sendControl(hello());
             p->sendControl(M::Bye{});
         },
         {"helloAck(false)"},
         true},
        {"echoRequest before authentication",
         [&](Peer& p) {
             // Any ordinary request sent before authentication, with or without a hello, is
             // answered with auth.required and a close.
             p->sendControl(M::EchoRequest{EchoProbe{1, 2, {}}});
         },
         {"error(auth.required)"},
         true},
        {"hello after authentication",
         [&](Peer& p) {
             // Once authenticated, both a second hello and a second pair request are refused with
             // auth.order. Unlike a pair request before any hello, these refusals leave the
             // connection open.
             auto nonce = helloForNonce(p);
             p->sendControl(pairRequest(nonce.value_or(Bytes{})));
             p->sendControl(hello());
             p->sendControl(M::PairRequest{PairRequest{Bytes(32, 1)}});
         },
         {"pairResponse(true)", "helloAck(true)", "hostState", "networkStatus", "agentList",
          "serviceList", "error(auth.order)", "error(auth.order)"},
         false},
    };
    // Each row gets its own connection, so no row's attempt count or nonce carries into the next.
    for (const auto& row : rows) {
        auto peer = harness.connect();
        row.script(peer);
        bool closed = false;
        auto replies = drain(peer, closed, 1000ms); // pushes may lag on a loaded machine
        // The helpers consumed the first helloAck of rows that needed its nonce.
        EXPECT_EQ(replies, row.replies) << row.name;
        EXPECT_EQ(closed, row.closed) << row.name;
        // A closed stream must also be seen as the session's "closed" event. An open row must have
        // raised none.
        if (row.closed) {
            EXPECT_TRUE(peer.events->waitFor("closed")) << row.name;
        } else {
            EXPECT_EQ(peer.events->count("closed"), 0u) << row.name;
        }
    }
}

TEST_F(HandshakeTest, ErrorTextsOfTheRejections) {
    struct Row {
        const char* name;
        std::vector<M> messages;
        WireError expected;
    };
    // Each row's single message comes first on a new connection. The reply must be exactly this
    // code and text, and then the host must close.
    const std::vector<Row> rows = {
        {"version", {hello(std::nullopt, 3)}, {"proto.version", "host speaks protocol 4"}},
        {"order", {pairRequest(Bytes(16, 0))}, {"auth.order", "hello first"}},
        {"required", {M::RequestHostState{}}, {"auth.required", "not authenticated"}},
    };
    for (const auto& row : rows) {
        auto peer = harness.connect();
        for (const auto& m : row.messages)
            peer->sendControl(m);
        auto m = peer->readControl();
        ASSERT_TRUE(m && m->is<M::Error>()) << row.name;
        EXPECT_EQ(m->as<M::Error>()->payload, row.expected) << row.name;
        EXPECT_TRUE(peer->waitForClose()) << row.name;
    }
}

TEST_F(HandshakeTest, VersionMismatchIsLoggedAndLeavesTheDeviceUnnamed) {
    auto peer = harness.connect();
    peer->sendControl(hello(std::nullopt, 3));
    EXPECT_TRUE(peer->waitForClose());
    EXPECT_EQ(log.matching("REJECT: protocol mismatch (client v3 != host v4) — client needs a "
                           "rebuild")
                  .size(),
              1u);
    // A rejected hello never records the client's device, so the summary keeps its placeholder
    // name.
    EXPECT_EQ(peer.session->summary().name, "connecting…");
}

TEST_F(HandshakeTest, AProofInTheFirstHelloIsNotExamined) {
    auto first = harness.connect();
    auto token = harness.pair(first, device);
    ASSERT_TRUE(token);
    auto peer = harness.connect();
    // Valid for some nonce, but no nonce was sent on this connection yet.
    peer->sendControl(hello(Pairing::tokenProof(*token, Bytes(16, 0))));
    // With no nonce issued yet, the proof is not checked at all. The reply is the ordinary first
    // ack, not an error and not an authentication.
    auto m = peer->readControl();
    ASSERT_TRUE(m && m->is<M::HelloAck>());
    EXPECT_FALSE(m->as<M::HelloAck>()->payload.authenticated);
}

TEST_F(HandshakeTest, TokenProofConfirmsWithTheSameNonceAndAuthenticatesOnlyItsOwnDevice) {
    auto first = harness.connect();
    auto token = harness.pair(first, device);
    ASSERT_TRUE(token);

    // Another device presenting this device's token is not accepted.
    auto impostor = harness.connect();
    // A different device ID from the paired one. The token proof below is computed correctly over
    // the impostor's own nonce, so only the device binding can refuse it.
    auto other = ConnectionHarness::device("Other");
    other.deviceID = Uuid::random();
    auto ack = ConnectionHarness::hello(impostor, other);
    ASSERT_TRUE(ack);
    impostor->sendControl(M::Hello{Hello{4, other, Pairing::tokenProof(*token, ack->nonce)}});
    auto refused = impostor->readControl();
    ASSERT_TRUE(refused && refused->is<M::HelloAck>());
    EXPECT_FALSE(refused->as<M::HelloAck>()->payload.authenticated);

    auto peer = harness.connect();
    auto nonce = helloForNonce(peer);
    ASSERT_TRUE(nonce);
    peer->sendControl(hello(Pairing::tokenProof(*token, *nonce)));
    auto confirm = peer->readControl();
    ASSERT_TRUE(confirm && confirm->is<M::HelloAck>());
    EXPECT_TRUE(confirm->as<M::HelloAck>()->payload.authenticated);
    // A confirmed token proof keeps the current nonce in its ack, whereas a wrong proof renews it
    // (see the next test).
    EXPECT_EQ(confirm->as<M::HelloAck>()->payload.nonce, *nonce);
    EXPECT_TRUE(peer.events->waitFor("authenticated"));
}

TEST_F(HandshakeTest, AWrongProofRenewsTheNonceSoAPinProofOverTheOldOneFails) {
    auto peer = harness.connect();
    auto oldNonce = helloForNonce(peer);
    ASSERT_TRUE(oldNonce);
    // Thirty-two arbitrary bytes that match no issued token: a wrong proof.
    peer->sendControl(hello(Bytes(32, 9)));
    auto renewed = peer->readControl();
    ASSERT_TRUE(renewed && renewed->is<M::HelloAck>());
    EXPECT_NE(renewed->as<M::HelloAck>()->payload.nonce, *oldNonce);
    // The PIN is right, but the proof covers the nonce that was replaced, so it is refused. Only
    // the latest nonce is accepted.
    peer->sendControl(pairRequest(*oldNonce));
    auto m = peer->readControl();
    ASSERT_TRUE(m && m->is<M::PairResponse>());
    EXPECT_FALSE(m->as<M::PairResponse>()->payload.success);
}

TEST_F(HandshakeTest, FourWrongPinsAfterTheFirstHelloCloseOnTheFourth) {
    auto peer = harness.connect();
    auto nonce = helloForNonce(peer);
    ASSERT_TRUE(nonce);
    // The hello and four wrong PINs make five attempts, the same count at which the fifth hello
    // was refused in the first test. The first three tries leave the connection open; the fourth
    // closes it.
    for (int i = 1; i <= 4; ++i) {
        peer->sendControl(pairRequest(*nonce, "000000x"));
        auto m = peer->readControl();
        ASSERT_TRUE(m && m->is<M::PairResponse>()) << i;
        EXPECT_FALSE(m->as<M::PairResponse>()->payload.success);
        // A refused pairing carries no token at all, not just success false.
        EXPECT_FALSE(m->as<M::PairResponse>()->payload.token);
        if (i < 4) {
            // Fifty quiet milliseconds show no close and no extra message between tries.
            EXPECT_TRUE(peer->quietFor(50ms)) << i;
        }
    }
    EXPECT_TRUE(peer->waitForClose());
    EXPECT_TRUE(bundle.trustStore->trustedDevices().empty());
}

TEST_F(HandshakeTest, RightPinIssuesATokenRenewsThePinAndAuthenticates) {
    auto peer = harness.connect();
    const auto pinBefore = bundle.pairing->pin();
    auto nonce = helloForNonce(peer);
    ASSERT_TRUE(nonce);
    bundle.pairing->recordFailure(); // cleared by the success
    peer->sendControl(pairRequest(*nonce));
    auto m = peer->readControl();
    ASSERT_TRUE(m && m->is<M::PairResponse>());
    const auto& response = m->as<M::PairResponse>()->payload;
    EXPECT_TRUE(response.success);
    ASSERT_TRUE(response.token);
    // The issued token is 32 bytes, the same size the state table checks for tokens obtained by
    // pairing.
    EXPECT_EQ(response.token->size(), 32u);
    auto confirm = peer->readControl();
    ASSERT_TRUE(confirm && confirm->is<M::HelloAck>());
    EXPECT_TRUE(confirm->as<M::HelloAck>()->payload.authenticated);
    // The ack after a successful pairing confirms the existing nonce rather than issuing a new
    // one.
    EXPECT_EQ(confirm->as<M::HelloAck>()->payload.nonce, *nonce);

    // Pairing stores exactly one trusted device, carrying the ID and name the client gave in its
    // hello.
    auto devices = bundle.trustStore->trustedDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceID, device.deviceID);
    EXPECT_EQ(devices[0].name, "iPad");
    EXPECT_NE(bundle.pairing->pin(), pinBefore); // a random PIN is renewed (1 in 10^6 flake)
    EXPECT_TRUE(peer.events->waitFor("authenticated"));
    EXPECT_EQ(log.matching("client authenticated: iPad (127.0.0.1:").size(), 1u);
    EXPECT_EQ(log.matching("paired + connected: iPad (127.0.0.1:").size(), 1u);
}

TEST_F(HandshakeTest, LockoutRefusesEvenTheRightPinAndClosesAfterADelay) {
    auto peer = harness.connect();
    auto nonce = helloForNonce(peer);
    ASSERT_TRUE(nonce);
    // Ten recorded failures are enough to lock pairing for the whole host, without any wrong PIN
    // being sent over this connection.
    for (int i = 0; i < 10; ++i)
        bundle.pairing->recordFailure();
    ASSERT_TRUE(bundle.pairing->isLockedOut());
    const auto sent = std::chrono::steady_clock::now();
    peer->sendControl(pairRequest(*nonce));
    auto m = peer->readControl();
    ASSERT_TRUE(m && m->is<M::Error>());
    EXPECT_EQ(m->as<M::Error>()->payload,
              (WireError{"auth.lockout", "too many failed PIN attempts; try again later"}));
    EXPECT_TRUE(peer->waitForClose());
    // The close after a lockout refusal is delayed by at least 200 ms from the request.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
    EXPECT_TRUE(bundle.trustStore->trustedDevices().empty());
    // The lock's start, then the refused try, each said once and counted.
    const auto lines = log.matching("REJECT: pairing locked out (too many failed PIN attempts "
                                    "across connections): ");
    // Two lines are expected: the first reports the lock starting with its ten failures, and the
    // second the one refused try since that count.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].message.find(": 10 wrong PINs from 1 address since "), std::string::npos);
    EXPECT_NE(lines[1].message.find(": 1 try refused since the last count (the latest from "
                                    "127.0.0.1); pairing opens at "),
              std::string::npos);
}

// The failure count belongs to the host, not to a connection: a guesser who hangs up after
// every few wrong PINs and dials again is locked out as soon as one who stayed would be.
TEST_F(HandshakeTest, WrongPinsSpreadOverConnectionsMadeOneAfterAnotherEndInTheLockout) {
    // Four wrong PINs on each of two connections, each closed before the next is made.
    for (int connection = 1; connection <= 2; ++connection) {
        auto peer = harness.connect();
        auto nonce = helloForNonce(peer);
        ASSERT_TRUE(nonce) << connection;
        for (int i = 1; i <= 4; ++i) {
            peer->sendControl(pairRequest(*nonce, "000000x"));
            auto m = peer->readControl();
            ASSERT_TRUE(m && m->is<M::PairResponse>()) << connection << "/" << i;
            EXPECT_FALSE(m->as<M::PairResponse>()->payload.success);
        }
        ASSERT_TRUE(peer->waitForClose()) << connection;
        // Eight failures, four from each closed connection, are still below the lockout.
        EXPECT_FALSE(bundle.pairing->isLockedOut()) << connection;
    }
    // The third connection is made after eight failures: two more reach the threshold of ten,
    // and then even the right PIN is refused.
    auto peer = harness.connect();
    auto nonce = helloForNonce(peer);
    ASSERT_TRUE(nonce);
    // Two more wrong PINs make 4 + 4 + 2 = 10 failures, the same count that locked pairing out in
    // the test above.
    for (int i = 1; i <= 2; ++i) {
        peer->sendControl(pairRequest(*nonce, "000000x"));
        auto m = peer->readControl();
        ASSERT_TRUE(m && m->is<M::PairResponse>()) << i;
        EXPECT_FALSE(m->as<M::PairResponse>()->payload.success);
    }
    EXPECT_TRUE(bundle.pairing->isLockedOut());
    peer->sendControl(pairRequest(*nonce));
    auto m = peer->readControl();
    ASSERT_TRUE(m && m->is<M::Error>());
    EXPECT_EQ(m->as<M::Error>()->payload.code, "auth.lockout");
    EXPECT_TRUE(peer->waitForClose());
    EXPECT_TRUE(bundle.trustStore->trustedDevices().empty());
}

TEST_F(HandshakeTest, NothingReadBehindARejectionIsActedOn) {
    auto peer = harness.connect();
    auto nonce = helloForNonce(peer);
    ASSERT_TRUE(nonce);
    // One write: a message that is refused (and closes), then a valid pairing request.
    auto bytes = ControlCoder::frame(M::RequestHostState{}).encoded();
    auto pair = ControlCoder::frame(pairRequest(*nonce)).encoded();
    bytes.insert(bytes.end(), pair.begin(), pair.end());
    peer->sendBytes(bytes);
    bool closed = false;
    // Only the refusal is answered, and the empty trust store shows the pair request after it was
    // never handled.
    EXPECT_EQ(drain(peer, closed), std::vector<std::string>{"error(auth.required)"});
    EXPECT_TRUE(closed);
    EXPECT_TRUE(bundle.trustStore->trustedDevices().empty());
}

TEST_F(HandshakeTest, OversizedControlFrameBeforeAuthenticationCloses) {
    struct Row {
        const char* name;
        std::size_t payload;
        bool complete;
        bool closes;
    };
    // Exactly 64 KiB is accepted and fails only as JSON, leaving the connection open. One byte
    // more closes it. So does a header that announces 1 MiB: the stated length alone decides,
    // before any payload arrives.
    const std::vector<Row> rows = {
        {"64 KiB exactly", 65536, true, false},
        {"one byte more", 65537, true, true},
        {"only the header of 1 MiB", 1 << 20, false, true},
    };
    for (const auto& row : rows) {
        auto peer = harness.connect();
        const Bytes junk(row.payload, 'x');
        auto bytes = encodeFrame(FrameType::control, junk);
        // Only the header and 1000 payload bytes are sent, far short of the length the header
        // announces.
        if (!row.complete)
            bytes.resize(kFrameHeaderSize + 1000);
        peer->sendBytes(bytes);
        if (row.closes) {
            std::vector<Frame> frames;
            EXPECT_TRUE(peer->waitForClose(test::TestClient::kWait, &frames)) << row.name;
            EXPECT_TRUE(frames.empty()) << row.name;
        } else {
            auto m = peer->readControl();
            ASSERT_TRUE(m && m->is<M::Error>()) << row.name;
            EXPECT_EQ(m->as<M::Error>()->payload.code, "proto.badJSON");
            EXPECT_TRUE(peer->quietFor(50ms)) << row.name;
        }
    }
    // After authentication large control frames are fine.
    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    // A 200,000-byte control message, well above the pre-authentication limit, reaches the
    // injector once authenticated.
    peer->sendControl(M::InsertText{std::string(200000, 'a')});
    EXPECT_TRUE(bundle.injector->calls.waitForCount(1));
}

TEST_F(HandshakeTest, PushesAfterAuthenticationArriveAsTheirServicesComplete) {
    // The host-state, network and agent answers are held back, while the scanner and the user's
    // own rows answer at once.
    bundle.stateProvider->answers.hold(true);
    bundle.network->answers.hold(true);
    bundle.agents->lists.hold(true);
    bundle.scanner->setServices({ServiceDescriptor{3000, "node", 12, std::nullopt, true}});
    bundle.extras->setRows({ServiceDescriptor{8080, "Mine", 0, std::string("Mine"), true}});
    auto peer = harness.connect();
    ASSERT_TRUE(harness.pair(peer, device));
    // After what the pairing helper reads, the next message is the service list, because it is the
    // only push whose services are not held.
    auto list = peer->readControl();
    ASSERT_TRUE(list && list->is<M::ServiceList>());
    const auto& services = list->as<M::ServiceList>()->payload;
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].port, 3000); // scanned first, the user's own after
    EXPECT_EQ(services[1].port, 8080);
    // The held pushes must not arrive while their answers are pending.
    EXPECT_TRUE(peer->quietFor(100ms));

    // Each answer is released in the reverse of the state table's order, and each push must arrive
    // as its own service completes.
    bundle.agents->lists.complete();
    auto agents = peer->readControl();
    ASSERT_TRUE(agents && agents->is<M::AgentList>());
    bundle.network->answers.complete();
    auto network = peer->readControl();
    ASSERT_TRUE(network && network->is<M::NetworkStatus>());
    bundle.stateProvider->answers.complete();
    auto state = peer->readControl();
    ASSERT_TRUE(state && state->is<M::HostState>());
}

TEST_F(HandshakeTest, HostIdentityIsStableAcrossConnectionsAndStoresAndFallsBackToFallbackName) {
    auto a = harness.connect();
    auto b = harness.connect();
    auto ackA = ConnectionHarness::hello(a, device);
    auto ackB = ConnectionHarness::hello(b, device);
    ASSERT_TRUE(ackA && ackB);
    EXPECT_EQ(ackA->device.deviceID, ackB->device.deviceID);

    // A later run reads the same UUID from settings.json.
    TrustStore reopened(bundle.dataDirectory);
    EXPECT_EQ(HostDevice::id(reopened), ackA->device.deviceID);

    // With an empty name and model, both fall back to the OS name plus "computer", while osVersion
    // keeps the given OS name.
    const HostDevice::Description unnamed{"", "", "Linux"};
    auto info = HostDevice::info(reopened, unnamed);
    EXPECT_EQ(info.name, "Linux computer");
    EXPECT_EQ(info.model, "Linux computer");
    EXPECT_EQ(info.osVersion, "Linux");
    EXPECT_EQ(HostDevice::info(reopened, {}).name, "Linux computer");
}

TEST_F(HandshakeTest, HostIDIsMadeOnceEvenWhenAskedConcurrently) {
    std::vector<Uuid> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back([&] { id = HostDevice::id(*bundle.trustStore); });
    for (auto& t : threads)
        t.join();
    for (const auto& id : ids)
        EXPECT_EQ(id, ids[0]);
}

} // namespace
} // namespace zelto
