// The handshake state machine on its own, with no socket: one row per message sequence, the
// replies of each step, what the connection is told to do, and where the handshake ends. The
// host side is a small fake whose PIN check is the real proof over the nonce it handed out.
#include "host/runtime/ClientHandshake.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <map>
#include <sstream>

#include "kit/auth/Pairing.h"
#include "kit/protocol/WireProtocol.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using M = ControlMessage;
using Outcome = ClientHandshake::Outcome;
using HandshakeState = ClientHandshake::State;

constexpr const char* kPin = "482913";

class FakeAuthority final : public HandshakeAuthority {
public:
    bool lockedOut = false;
    bool canSave = true;
    int pinAttempts = 0;
    std::vector<std::string> trusted;
    // The token of the device named "known".
    Bytes knownToken = Bytes(32, 0x42);
    Uuid knownID = Uuid::random();
    int nonces = 0;

    std::optional<TrustedDevice> deviceForTokenProof(ByteView proof, ByteView nonce) override {
        if (Pairing::constantTimeEquals(Pairing::tokenProof(knownToken, nonce), proof))
            return TrustedDevice{knownID, "known", "", Date::now()};
        return std::nullopt;
    }
    PinAttempt attemptPIN(ByteView proof, ByteView nonce, const std::string&) override {
        if (lockedOut)
            return PinAttempt::lockedOut;
        ++pinAttempts;
        return Pairing::constantTimeEquals(Pairing::pinProof(kPin, nonce), proof)
                   ? PinAttempt::accepted
                   : PinAttempt::rejected;
    }
    Bytes trustDevice(const DeviceInfo& device) override {
        if (!canSave)
            throw std::runtime_error("Read-only file system");
        trusted.push_back(device.name);
        return Bytes(32, 0x07);
    }
    DeviceInfo hostDevice() override {
        DeviceInfo info;
        info.name = "host";
        return info;
    }
    Bytes newNonce() override { return Bytes(16, static_cast<std::uint8_t>(++nonces)); }
};

std::string describe(const ControlMessage& m) {
    if (auto* ack = m.as<M::HelloAck>())
        return std::string("helloAck(") + (ack->payload.authenticated ? "true" : "false") + ")";
    if (auto* pair = m.as<M::PairResponse>())
        return std::string("pairResponse(") + (pair->payload.success ? "true" : "false") + ")";
    if (auto* error = m.as<M::Error>())
        return "error(" + error->payload.code + ")";
    return std::string(m.name());
}

std::string describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::carryOn:
        return "carryOn";
    case Outcome::close:
        return "close";
    case Outcome::closeSoon:
        return "closeSoon";
    case Outcome::authenticated:
        return "authenticated";
    }
    return "?";
}

// One input of a row: "hello", "hello(v3)", "hello+token", "hello+token(other)", "hello+junk",
// "pair", "pair(wrong)", "bye", "echo".
struct Row {
    const char* name;
    std::vector<std::string> inputs;
    // One entry per input: the replies joined by ", ", then " -> " and the outcome, then ", fault"
    // when the step marks the peer's address (a failed proof or a broken protocol).
    std::vector<std::string> steps;
    HandshakeState finalState;
    bool lockedOut = false;
    bool canSave = true;
};

class HandshakeTable : public ::testing::TestWithParam<Row> {};

TEST_P(HandshakeTable, RunsTheSequence) {
    test::LogCapture log;
    const Row& row = GetParam();
    FakeAuthority authority;
    authority.lockedOut = row.lockedOut;
    authority.canSave = row.canSave;
    ClientHandshake handshake(authority, "192.0.2.1:5000");
    DeviceInfo known;
    known.name = "known";
    known.deviceID = authority.knownID;
    DeviceInfo other;
    other.name = "other";
    other.deviceID = Uuid::random();

    ASSERT_EQ(row.inputs.size(), row.steps.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
        const auto& in = row.inputs[i];
        M message = M::Bye{};
        if (in == "hello")
            message = M::Hello{Hello{WireProtocol::kVersion, known, std::nullopt}};
        else if (in == "hello(v3)")
            message = M::Hello{Hello{3, known, std::nullopt}};
        else if (in == "hello+token")
            message = M::Hello{Hello{WireProtocol::kVersion, known,
                                     Pairing::tokenProof(authority.knownToken, handshake.nonce())}};
        else if (in == "hello+token(other)")
            message = M::Hello{Hello{WireProtocol::kVersion, other,
                                     Pairing::tokenProof(authority.knownToken, handshake.nonce())}};
        else if (in == "hello+junk")
            message = M::Hello{Hello{WireProtocol::kVersion, known, Bytes(32, 0)}};
        else if (in == "pair")
            message = M::PairRequest{PairRequest{Pairing::pinProof(kPin, handshake.nonce())}};
        else if (in == "pair(wrong)")
            message = M::PairRequest{PairRequest{Pairing::pinProof("000000", handshake.nonce())}};
        else if (in == "echo")
            message = M::EchoRequest{EchoProbe{}};
        else
            ASSERT_EQ(in, "bye");
        const auto step = handshake.handle(message);
        std::ostringstream text;
        for (std::size_t r = 0; r < step.replies.size(); ++r)
            text << (r ? ", " : "") << describe(step.replies[r]);
        text << " -> " << describe(step.outcome) << (step.fault ? ", fault" : "");
        EXPECT_EQ(text.str(), row.steps[i]) << row.name << ", input " << i << " (" << in << ")";
    }
    EXPECT_EQ(handshake.state(), row.finalState) << row.name;
}

const std::vector<Row> kRows = {
    {"first hello asks for a PIN",
     {"hello"},
     {"helloAck(false) -> carryOn"},
     HandshakeState::nonceSent},
    {"wrong protocol version ends it",
     {"hello(v3)"},
     {"error(proto.version) -> close, fault"},
     HandshakeState::ended},
    {"token proof over the nonce authenticates",
     {"hello", "hello+token"},
     {"helloAck(false) -> carryOn", "helloAck(true) -> authenticated"},
     HandshakeState::authenticated},
    {"a token proves only its own device",
     {"hello", "hello+token(other)"},
     {"helloAck(false) -> carryOn", "helloAck(false) -> carryOn, fault"},
     HandshakeState::nonceSent},
    {"a token before any nonce is just a hello",
     {"hello+token"},
     {"helloAck(false) -> carryOn"},
     HandshakeState::nonceSent},
    {"five failed hellos end it",
     {"hello", "hello+junk", "hello+junk", "hello+junk", "hello+junk"},
     {"helloAck(false) -> carryOn", "helloAck(false) -> carryOn, fault",
      "helloAck(false) -> carryOn, fault", "helloAck(false) -> carryOn, fault",
      "error(auth.tooManyAttempts) -> close, fault"},
     HandshakeState::ended},
    {"the right PIN pairs and authenticates",
     {"hello", "pair"},
     {"helloAck(false) -> carryOn", "pairResponse(true), helloAck(true) -> authenticated"},
     HandshakeState::authenticated},
    {"a wrong PIN is refused and the client may try again",
     {"hello", "pair(wrong)", "pair"},
     {"helloAck(false) -> carryOn", "pairResponse(false) -> carryOn, fault",
      "pairResponse(true), helloAck(true) -> authenticated"},
     HandshakeState::authenticated},
    {"hello and wrong PINs share the attempt limit",
     {"hello", "pair(wrong)", "pair(wrong)", "pair(wrong)", "pair(wrong)"},
     {"helloAck(false) -> carryOn", "pairResponse(false) -> carryOn, fault",
      "pairResponse(false) -> carryOn, fault", "pairResponse(false) -> carryOn, fault",
      "pairResponse(false) -> close, fault"},
     HandshakeState::ended},
    {"pairing before hello is out of order",
     {"pair"},
     {"error(auth.order) -> close, fault"},
     HandshakeState::ended},
    {"a lockout refuses even the right PIN and closes soon",
     {"hello", "pair"},
     {"helloAck(false) -> carryOn", "error(auth.lockout) -> closeSoon, fault"},
     HandshakeState::ended,
     true},
    {"a pairing the host cannot save is refused and ends it",
     {"hello", "pair"},
     {"helloAck(false) -> carryOn", "pairResponse(false), error(auth.notSaved) -> close"},
     HandshakeState::ended,
     false,
     false},
    {"anything else before authentication is refused",
     {"echo"},
     {"error(auth.required) -> close, fault"},
     HandshakeState::ended},
    {"bye ends it without a reply",
     {"hello", "bye"},
     {"helloAck(false) -> carryOn", " -> close"},
     HandshakeState::ended},
    {"nothing is decided after the end",
     {"pair", "hello"},
     {"error(auth.order) -> close, fault", " -> carryOn"},
     HandshakeState::ended},
};

INSTANTIATE_TEST_SUITE_P(Sequences, HandshakeTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(ClientHandshake, EachHelloDrawsAFreshNonceAndPinAttemptsUseTheLatest) {
    test::LogCapture log;
    FakeAuthority authority;
    ClientHandshake handshake(authority, "192.0.2.1:5000");
    DeviceInfo device;
    device.name = "pad";
    handshake.handle(M::Hello{Hello{WireProtocol::kVersion, device, std::nullopt}});
    const Bytes first = handshake.nonce();
    handshake.handle(M::Hello{Hello{WireProtocol::kVersion, device, std::nullopt}});
    EXPECT_NE(handshake.nonce(), first);
    // A proof over the old nonce no longer pairs.
    auto step = handshake.handle(M::PairRequest{PairRequest{Pairing::pinProof(kPin, first)}});
    EXPECT_EQ(describe(step.replies.at(0)), "pairResponse(false)");
    EXPECT_EQ(handshake.attempts(), 3);
    EXPECT_TRUE(authority.trusted.empty());
    step =
        handshake.handle(M::PairRequest{PairRequest{Pairing::pinProof(kPin, handshake.nonce())}});
    EXPECT_EQ(step.outcome, Outcome::authenticated);
    EXPECT_EQ(authority.trusted, std::vector<std::string>{"pad"});
    const auto* response = step.replies.at(0).as<M::PairResponse>();
    ASSERT_TRUE(response && response->payload.token);
    EXPECT_EQ(*response->payload.token, Bytes(32, 0x07));
}

TEST(ClientHandshake, DeviceNamesInLogLinesAreCutTo256BytesAndEscaped) {
    struct Case {
        std::string name;
        std::string logged;
    };
    const std::string long300(300, 'a');
    // 255 ASCII bytes then a two-byte character: the cut backs off to 255 bytes.
    const std::string straddling = std::string(255, 'b') + "é" + "tail";
    const std::vector<Case> cases = {
        {"iPad", "iPad"},
        {std::string(256, 'x'), std::string(256, 'x')},
        {long300, std::string(256, 'a') + "…"},
        {straddling, std::string(255, 'b') + "…"},
        {"evil\nline", "evil\\nline"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClientHandshake::loggedName(c.name), c.logged);
        test::LogCapture log;
        FakeAuthority authority;
        ClientHandshake handshake(authority, "192.0.2.1:5000");
        DeviceInfo device;
        device.name = c.name;
        handshake.handle(M::Hello{Hello{WireProtocol::kVersion, device, std::nullopt}});
        const auto lines = log.matching("hello: device=");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message.find(c.name.size() > 256 ? c.name : "\x01"),
                  std::string::npos); // the whole long name is never logged
        EXPECT_NE(lines[0].message.find("device=" + c.logged + " "), std::string::npos);
    }
}

} // namespace
} // namespace zelto
