// The handshake state machine on its own, with no socket: one row per message sequence, the
// replies of each step, what the connection is told to do, and where the handshake ends. The
// host side is a small fake whose PIN check is the real proof over the nonce it handed out.
#include "host/runtime/ClientHandshake.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <system_error>

#include "host/base/TrustStore.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/WireProtocol.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using M = ControlMessage;
using Outcome = ClientHandshake::Outcome;
using HandshakeState = ClientHandshake::State;

// The host's PIN. The fake's attemptPIN accepts only a proof built from it over the given nonce,
// and messageFor's "pair" input is built from it while "pair(wrong)" is built from another PIN.
constexpr const char* kPin = "482913";

// What a failing call of the host throws in these tests: text no client may see.
constexpr const char* kHostInternal = "/home/someone/.local/share/ZeltoHost/trust.json";

// Stands in for the host's side of the handshake. Each override first calls failIf, so a test can
// make any one call throw. The public fields are set before the first handle call and are read or
// grown by the overrides as the rows run.
class FakeAuthority final : public HandshakeAuthority {
public:
    // When set, attemptPIN answers lockedOut before it counts anything, so pinAttempts does not
    // grow under a lockout.
    bool lockedOut = false;
    // When false, trustDevice throws the store's write error, whose text must stay in the log and
    // never reach the client.
    bool canSave = true;
    // The call that fails unexpectedly (an error the handshake has no answer of its own for).
    std::string failing;
    // Counts every PIN check that was not locked out, whether it was right or wrong.
    int pinAttempts = 0;
    // Names of the devices saved by trustDevice. It stays empty when the save throws or never
    // happens.
    std::vector<std::string> trusted;
    // The token of the device named "known".
    Bytes knownToken = Bytes(32, 0x42);
    // Random for each fake. messageFor gives the "known" device this ID and gives "other" a fresh
    // one.
    Uuid knownID = Uuid::random();
    // Counts calls to newNonce. Each nonce is sixteen bytes equal to the new count: the first is
    // all 0x01 and the second all 0x02, so consecutive nonces differ.
    int nonces = 0;

    // Recomputes the token proof from knownToken over the nonce passed in and compares it in
    // constant time. A match yields the "known" device whatever the hello named, so the "token
    // proves only its own device" row depends on the handshake itself comparing the IDs.
    std::optional<TrustedDevice> deviceForTokenProof(ByteView proof, ByteView nonce) override {
        failIf("deviceForTokenProof");
        if (Pairing::constantTimeEquals(Pairing::tokenProof(knownToken, nonce), proof))
            return TrustedDevice{knownID, "known", "", Date::now()};
        return std::nullopt;
    }
    // The third argument is ignored. Only the proof and nonce decide the answer.
    PinAttempt attemptPIN(ByteView proof, ByteView nonce, const std::string&) override {
        failIf("attemptPIN");
        if (lockedOut)
            return PinAttempt::lockedOut;
        ++pinAttempts;
        return Pairing::constantTimeEquals(Pairing::pinProof(kPin, nonce), proof)
                   ? PinAttempt::accepted
                   : PinAttempt::rejected;
    }
    // A successful save returns a fixed 32-byte token of 0x07, which the fresh-nonce test expects
    // to find in the pairResponse.
    Bytes trustDevice(const DeviceInfo& device) override {
        failIf("trustDevice");
        if (!canSave)
            throw TrustStore::WriteError("Read-only file system");
        trusted.push_back(device.name);
        return Bytes(32, 0x07);
    }
    DeviceInfo hostDevice() override {
        failIf("hostDevice");
        DeviceInfo info;
        info.name = "host";
        return info;
    }
    Bytes newNonce() override {
        failIf("newNonce");
        return Bytes(16, static_cast<std::uint8_t>(++nonces));
    }

private:
    // Throws a system_error carrying EACCES with kHostInternal as its text, only when `failing`
    // equals this call's name. While `failing` names none of the calls, nothing throws.
    void failIf(const char* call) const {
        if (failing == call)
            throw std::system_error(EACCES, std::generic_category(), kHostInternal);
    }
};

// Renders a reply as the rows spell it: flags in parentheses, errors by their code, and any other
// message by its name.
std::string describe(const ControlMessage& m) {
    if (auto* ack = m.as<M::HelloAck>())
        return std::string("helloAck(") + (ack->payload.authenticated ? "true" : "false") + ")";
    if (auto* pair = m.as<M::PairResponse>())
        return std::string("pairResponse(") + (pair->payload.success ? "true" : "false") + ")";
    if (auto* error = m.as<M::Error>())
        return "error(" + error->payload.code + ")";
    return std::string(m.name());
}

// "?" is reached only for a value outside the four enumerators.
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
// "pair", "pair(wrong)", "bye", "echo". Proofs are made over the handshake's current nonce.
M messageFor(const std::string& in, const ClientHandshake& handshake,
             const FakeAuthority& authority) {
    // Built afresh for each input. "known" shares the fake's knownID, so a token proof from it
    // resolves to the same device, while "other" never does.
    DeviceInfo known;
    known.name = "known";
    known.deviceID = authority.knownID;
    DeviceInfo other;
    other.name = "other";
    other.deviceID = Uuid::random();
    if (in == "hello")
        return M::Hello{Hello{WireProtocol::kVersion, known, std::nullopt}};
    if (in == "hello(v3)")
        return M::Hello{Hello{3, known, std::nullopt}};
    // The proof is made over whatever nonce the handshake holds at this moment. Before any hello,
    // the row expects it to be treated as a plain hello.
    if (in == "hello+token")
        return M::Hello{Hello{WireProtocol::kVersion, known,
                              Pairing::tokenProof(authority.knownToken, handshake.nonce())}};
    if (in == "hello+token(other)")
        return M::Hello{Hello{WireProtocol::kVersion, other,
                              Pairing::tokenProof(authority.knownToken, handshake.nonce())}};
    // The proof is not derived from any token, and the rows expect it to fail as a fault each
    // time.
    if (in == "hello+junk")
        return M::Hello{Hello{WireProtocol::kVersion, known, Bytes(32, 0)}};
    if (in == "pair")
        return M::PairRequest{PairRequest{Pairing::pinProof(kPin, handshake.nonce())}};
    if (in == "pair(wrong)")
        return M::PairRequest{PairRequest{Pairing::pinProof("000000", handshake.nonce())}};
    if (in == "echo")
        return M::EchoRequest{EchoProbe{}};
    // Any input not matched above falls through to "bye", and this expectation flags a misspelled
    // input in a row.
    EXPECT_EQ(in, "bye");
    return M::Bye{};
}

struct Row {
    const char* name;
    std::vector<std::string> inputs;
    // One entry per input: the replies joined by ", ", then " -> " and the outcome, then ", fault"
    // when the step marks the peer's address (a failed proof or a broken protocol).
    std::vector<std::string> steps;
    HandshakeState finalState;
    // Defaults that let most rows give only four fields. The lockout row sets lockedOut, and the
    // save row sets canSave to false.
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

    // Guards the index into steps below, so a row with mismatched lengths stops here.
    ASSERT_EQ(row.inputs.size(), row.steps.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
        const auto& in = row.inputs[i];
        // messageFor receives the live handshake, so each proof is built over the nonce left by
        // the steps before it.
        const auto step = handshake.handle(messageFor(in, handshake, authority));
        std::ostringstream text;
        for (std::size_t r = 0; r < step.replies.size(); ++r)
            text << (r ? ", " : "") << describe(step.replies[r]);
        // " -> " is always written, so a step with no replies reads " -> close", as in the bye
        // row.
        text << " -> " << describe(step.outcome) << (step.fault ? ", fault" : "");
        EXPECT_EQ(text.str(), row.steps[i]) << row.name << ", input " << i << " (" << in << ")";
    }
    EXPECT_EQ(handshake.state(), row.finalState) << row.name;
}

// Hellos and PIN attempts share one limit that ends the handshake on the fifth. For example, hello
// (1), then wrong PINs (2), (3), (4), and the next wrong PIN (5) closes. After the end, the last
// row shows that a hello yields no reply and only carryOn.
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

// Rows are named by index because their descriptions contain spaces, which googletest does not
// allow in parameter names.
INSTANTIATE_TEST_SUITE_P(Sequences, HandshakeTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// A failure on the host reaches the client only as a code and message chosen here: the what()
// of whatever was thrown stays in the log. A pairing that cannot be saved has its own answer;
// anything else a step of the host throws ends the handshake as not authenticated, not held
// against the peer.
TEST(ClientHandshake, AFailureOnTheHostSendsAChosenCodeAndMessageNeverItsText) {
    struct Case {
        const char* failing; // the call that throws; "" when only the save fails
        std::vector<std::string> inputs;
        std::vector<std::pair<std::string, std::string>> lastErrors; // code, message
        // Only the save case expects a pairResponse(false) ahead of its error.
        bool pairResponseFirst = false;
    };
    const std::pair<std::string, std::string> notAuthenticated{"auth.required",
                                                               "not authenticated"};
    // One case per host call that may throw, plus the "" case, where no call throws and only the
    // save is refused through canSave.
    const std::vector<Case> cases = {
        {"newNonce", {"hello"}, {notAuthenticated}},
        {"hostDevice", {"hello"}, {notAuthenticated}},
        {"deviceForTokenProof", {"hello", "hello+token"}, {notAuthenticated}},
        {"attemptPIN", {"hello", "pair"}, {notAuthenticated}},
        {"trustDevice", {"hello", "pair"}, {notAuthenticated}},
        {"",
         {"hello", "pair"},
         {{"auth.notSaved", "the host could not save this pairing; nothing was paired"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.failing ? c.failing : "the save");
        test::LogCapture log;
        FakeAuthority authority;
        // True for any named call. Only the "" case turns saving off.
        authority.canSave = *c.failing != 0;
        ClientHandshake handshake(authority, "192.0.2.1:5000");
        ClientHandshake::Step step;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            // The call fails only on the last input, as the steps before it need it.
            if (i + 1 == c.inputs.size())
                authority.failing = c.failing;
            // Only the last step's replies and outcome are kept for the checks below.
            step = handshake.handle(messageFor(c.inputs[i], handshake, authority));
        }
        std::vector<std::pair<std::string, std::string>> errors;
        for (const auto& reply : step.replies) {
            if (const auto* error = reply.as<M::Error>())
                errors.emplace_back(error->payload.code, error->payload.message);
            // Each reply is encoded to the bytes the client would receive, and searched for a
            // fragment of either thrown text.
            const Bytes encoded = ControlCoder::encode(reply);
            const std::string wire(encoded.begin(), encoded.end());
            EXPECT_EQ(wire.find("trust.json"), std::string::npos) << wire;
            EXPECT_EQ(wire.find("Read-only"), std::string::npos) << wire;
        }
        EXPECT_EQ(errors, c.lastErrors);
        EXPECT_EQ(step.replies.size(), c.lastErrors.size() + (c.pairResponseFirst ? 1 : 0));
        if (c.pairResponseFirst) {
            EXPECT_EQ(describe(step.replies.at(0)), "pairResponse(false)");
        }
        EXPECT_EQ(step.outcome, Outcome::close);
        // A failure on the host's side is not counted against the peer's address.
        EXPECT_FALSE(step.fault);
        EXPECT_EQ(handshake.state(), HandshakeState::ended);
        EXPECT_TRUE(authority.trusted.empty());
        // The reason is kept where the host's people read it.
        EXPECT_EQ(
            log.matching(*c.failing ? kHostInternal : "not saved: Read-only file system").size(),
            1u);
    }
}

TEST(ClientHandshake, EachHelloDrawsAFreshNonceAndPinAttemptsUseTheLatest) {
    test::LogCapture log;
    FakeAuthority authority;
    ClientHandshake handshake(authority, "192.0.2.1:5000");
    DeviceInfo device;
    device.name = "pad";
    // Each hello draws a new nonce from the fake: 0x01 bytes here and 0x02 bytes on the next
    // hello.
    handshake.handle(M::Hello{Hello{WireProtocol::kVersion, device, std::nullopt}});
    const Bytes first = handshake.nonce();
    handshake.handle(M::Hello{Hello{WireProtocol::kVersion, device, std::nullopt}});
    EXPECT_NE(handshake.nonce(), first);
    // A proof over the old nonce no longer pairs.
    auto step = handshake.handle(M::PairRequest{PairRequest{Pairing::pinProof(kPin, first)}});
    EXPECT_EQ(describe(step.replies.at(0)), "pairResponse(false)");
    // Two hellos and the refused pairing each count toward the shared limit, which gives three.
    EXPECT_EQ(handshake.attempts(), 3);
    EXPECT_TRUE(authority.trusted.empty());
    step =
        handshake.handle(M::PairRequest{PairRequest{Pairing::pinProof(kPin, handshake.nonce())}});
    EXPECT_EQ(step.outcome, Outcome::authenticated);
    EXPECT_EQ(authority.trusted, std::vector<std::string>{"pad"});
    const auto* response = step.replies.at(0).as<M::PairResponse>();
    ASSERT_TRUE(response && response->payload.token);
    // The token the client receives is the one trustDevice returned.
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
    // At exactly 256 bytes a name is kept whole. Beyond 256 bytes it is cut to 256 and "…" is
    // added, and a newline becomes a backslash followed by n.
    const std::vector<Case> cases = {
        {"iPad", "iPad"},
        {std::string(256, 'x'), std::string(256, 'x')},
        {long300, std::string(256, 'a') + "…"},
        {straddling, std::string(255, 'b') + "…"},
        {"evil\nline", "evil\\nline"},
    };
    for (const auto& c : cases) {
        // loggedName is checked directly, then again through the log line a real hello produces.
        EXPECT_EQ(ClientHandshake::loggedName(c.name), c.logged);
        test::LogCapture log;
        FakeAuthority authority;
        ClientHandshake handshake(authority, "192.0.2.1:5000");
        DeviceInfo device;
        device.name = c.name;
        handshake.handle(M::Hello{Hello{WireProtocol::kVersion, device, std::nullopt}});
        // Exactly one matching line is expected per hello.
        const auto lines = log.matching("hello: device=");
        ASSERT_EQ(lines.size(), 1u);
        // For names over 256 bytes this searches for the full name. For the others it searches for
        // a byte none of them contain, so in effect only the long names are checked here.
        EXPECT_EQ(lines[0].message.find(c.name.size() > 256 ? c.name : "\x01"),
                  std::string::npos); // the whole long name is never logged
        // The trailing space pins the end of the logged name, so a longer cut would not match.
        EXPECT_NE(lines[0].message.find("device=" + c.logged + " "), std::string::npos);
    }
}

} // namespace
} // namespace zelto
