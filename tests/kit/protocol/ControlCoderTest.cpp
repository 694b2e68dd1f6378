/*
 * Tests ControlCoder, which turns a ControlMessage into compact JSON bytes, reads such bytes back
 * and wraps a message in a control frame. The shared samples drive the round-trip, compactness and
 * concurrency checks. Fixed tables pin exact encodings. A parameterised ReadCase table checks what
 * the reader accepts, ignores and refuses, down to the error kind and the start of its path.
 * Encoding a non-finite number must throw EncodeError and leave the caller's variable as it was.
 */
#include "kit/protocol/ControlCoder.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/json/JsonTestSupport.h"
#include "tests/kit/protocol/ControlSamples.h"

namespace zelto {
namespace {

using controltest::controlSamples;
using M = ControlMessage;

using jsontest::kOneKey;

// Copies the bytes one for one into a string, so encodings compare as text and a failing check
// prints the JSON.
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The view points into json's own characters without copying, so it is valid only during the call;
// every caller passes a literal or a local that outlives it.
ControlMessage decodeText(std::string_view json) {
    return ControlCoder::decode(
        ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// Returns a copy of the DecodeError that f throws, or nullopt when f returns normally; any other
// exception type escapes and fails the test.
template <class F> std::optional<DecodeError> decodeError(F f) {
    try {
        f();
    } catch (const DecodeError& e) {
        return e;
    }
    return std::nullopt;
}

// ---- round trip -----------------------------------------------------------------------------

TEST(ControlCoderRoundTrip, SamplesCoverEveryCase) {
    // A set, so several samples of one case count once; its size is compared with the case count
    // below.
    std::set<std::string_view> covered;
    for (const auto& m : controlSamples())
        covered.insert(m.name());
    // Every catalog name needs a sample; the size check after the loop also rules out a sample
    // whose name is not in the catalog, since the set can then hold no other names.
    for (const auto name : M::kCaseNames)
        EXPECT_TRUE(covered.count(name)) << "no sample of " << name;
    EXPECT_EQ(covered.size(), M::kCaseCount);
}

TEST(ControlCoderRoundTrip, EverySampleReadsBackEqualAndStable) {
    for (const auto& m : controlSamples()) {
        const Bytes first = ControlCoder::encode(m);
        const ControlMessage back = ControlCoder::decode(first);
        // Streaming the bytes shows the encoded JSON when the decoded value differs.
        EXPECT_EQ(back, m) << text(first);
        EXPECT_EQ(back.name(), m.name());
        // Writing what was read gives the same bytes: nothing is lost or reordered.
        EXPECT_EQ(text(ControlCoder::encode(back)), text(first));
        // The envelope names the case and nothing else.
        EXPECT_EQ(text(first).rfind("{\"" + std::string(m.name()) + "\":{", 0), 0u) << text(first);
    }
}

TEST(ControlCoderRoundTrip, DifferentValuesStayDifferent) {
    // Guards against a case whose payload is silently dropped on either side.
    EXPECT_NE(decodeText(R"({"stopStream":{"streamID":7}})"), ControlMessage(M::StopStream{8}));
    // Same payload under two cases: equality has to compare the case as well as the payload.
    EXPECT_NE(ControlMessage(M::EchoRequest{EchoProbe{1, 2, {}}}),
              ControlMessage(M::EchoReply{EchoProbe{1, 2, {}}}));
    EXPECT_NE(ControlMessage(M::AudioControl{true}), ControlMessage(M::AudioControl{false}));
}

TEST(ControlCoderRoundTrip, OutputIsCompact) {
    for (const auto& m : controlSamples()) {
        // The needles are taken from JSON's own punctuation, so a hit can only come from the
        // writer adding spaces or line breaks.
        const std::string t = text(ControlCoder::encode(m));
        // No sample text holds these, so any would be the writer's own whitespace.
        for (const char* spaced : {": ", ", ", "{ ", "[ ", "\n"})
            EXPECT_EQ(t.find(spaced), std::string::npos) << t;
    }
}

// ---- exact encodings ------------------------------------------------------------------------

struct EncodingCase {
    // The message to encode; it must produce exactly json, byte for byte.
    ControlMessage message;
    // Expected text, only for cases whose member order is fixed; ScreenInfo, whose order is free,
    // is tested separately.
    const char* json;
};

// The forms shown here: a case without payload writes an empty object, an unlabelled payload goes
// under "_0", a nested enumeration such as SystemCommand gets its own one-key envelope, and an
// absent optional token is left out rather than written as null. For example, StopStream{7}
// becomes {"stopStream":{"streamID":7}}.
TEST(ControlCoderEncoding, ExactForms) {
    const EncodingCase cases[] = {
        {M::Bye{}, R"({"bye":{}})"},
        {M::RequestHostState{}, R"({"requestHostState":{}})"},
        {M::StopStream{7}, R"({"stopStream":{"streamID":7}})"},
        {M::InsertText{"hi"}, R"({"insertText":{"_0":"hi"}})"},
        {M::SetGUIAgentBundles{{}}, R"({"setGUIAgentBundles":{"_0":[]}})"},
        {M::AudioControl{true}, R"({"audioControl":{"enabled":true}})"},
        {M::VideoTransport{65535}, R"({"videoTransport":{"udpPort":65535}})"},
        {M::SessionClosed{"Pairings were revoked on the Mac."},
         R"({"sessionClosed":{"reason":"Pairings were revoked on the Mac."}})"},
        {M::DeleteAgentCatalogEntry{controltest::kAgentID},
         R"({"deleteAgentCatalogEntry":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})"},
        {M::PairResponse{PairResponse{false, std::nullopt}},
         R"({"pairResponse":{"_0":{"success":false}}})"},
        {M::Error{WireError{"proto.badJSON", "undecodable control message"}},
         R"({"error":{"_0":{"code":"proto.badJSON","message":"undecodable control message"}}})"},
        {M::SystemCommand{SystemCommand{SystemCommand::SetVolume{0.5}}},
         R"({"systemCommand":{"_0":{"setVolume":{"_0":0.5}}}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(ControlCoder::encode(c.message)), c.json);
}

// Member order is not fixed, so the test looks for each member and counts the colons instead of
// comparing the whole text. The reader must take the members in any order, and numbers with the
// same value in any spelling.
TEST(ControlCoderEncoding, ScreenInfoHasItsThreeLabelsInAnyOrder) {
    const ControlMessage m = M::ScreenInfo{1, 390, 844};
    const std::string t = text(ControlCoder::encode(m));
    // rfind starting at position 0 works as a prefix test.
    EXPECT_EQ(t.rfind(R"({"screenInfo":{)", 0), 0u) << t;
    for (const char* member : {R"("streamID":1)", R"("pointsWide":390)", R"("pointsHigh":844)"})
        EXPECT_NE(t.find(member), std::string::npos) << member << " in " << t;
    // One colon after "screenInfo" plus one for each of the three members gives 4; an extra member
    // or nested object would raise the count.
    EXPECT_EQ(std::count(t.begin(), t.end(), ':'), 4) << t;
    for (const char* json :
         {R"({"screenInfo":{"streamID":1,"pointsWide":390,"pointsHigh":844}})",
          R"({"screenInfo":{"pointsHigh":844,"streamID":1,"pointsWide":390}})",
          R"({"screenInfo":{"pointsWide":390.0,"pointsHigh":8.44e2,"streamID":1}})"})
        EXPECT_EQ(decodeText(json), m) << json;
}

TEST(ControlCoderEncoding, UuidsAreUpperCaseAndReadInEitherCase) {
    const std::string t = text(ControlCoder::encode(M::LaunchCatalogEntry{controltest::kAgentID}));
    // The kAgentID literal is upper case, so finding it unchanged shows that the writer emits
    // upper case.
    EXPECT_NE(t.find("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), std::string::npos) << t;
    EXPECT_EQ(decodeText(R"({"launchCatalogEntry":{"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}})"),
              ControlMessage(M::LaunchCatalogEntry{controltest::kAgentID}));
}

TEST(ControlCoderEncoding, InvalidUtf8InATextIsWrittenAsReplacementCharacter) {
    // The literal is split after \xFF because a hex escape would otherwise also take the b as one
    // of its digits.
    const std::string t = text(ControlCoder::encode(M::InsertText{"a\xFF"
                                                                  "b"}));
    // The invalid byte is replaced in place; the a and b around it are kept.
    EXPECT_EQ(t, "{\"insertText\":{\"_0\":\"a\xEF\xBF\xBD"
                 "b\"}}");
    // Reading the written text back yields the replacement character, so the original byte does
    // not survive a round trip.
    EXPECT_EQ(decodeText(t), ControlMessage(M::InsertText{"a\xEF\xBF\xBD"
                                                          "b"}));
}

// ---- NaN and infinity -----------------------------------------------------------------------

TEST(ControlCoderEncoding, NonFiniteNumbersFailTheWholeMessage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each message below holds one bad value, placed at a different depth: a metrics field, the
    // scale of the last display and the height of the first window's frame.
    SystemMetrics metrics = controltest::sampleMetrics();
    metrics.cpuUsage = nan;
    HostState state = controltest::sampleHostState();
    state.displays.back().scale = -inf;
    HostState rect = controltest::sampleHostState();
    rect.windows.front().frame.height = nan;

    // The cases cover a top-level field, nested arrays of records and a nested enumeration, so the
    // check for non-finite values must reach every level.
    const ControlMessage cases[] = {
        M::Metrics{metrics},    M::HostState{state},
        M::HostState{rect},     M::ScreenInfo{1, inf, 844},
        M::WindowScale{1, nan}, M::SystemCommand{SystemCommand{SystemCommand::SetVolume{nan}}},
    };
    for (const auto& m : cases) {
        // Pre-filled with 0x42: the assignment runs only if encode returns, so the value stays as
        // it was when the call throws.
        Bytes out{0x42};
        EXPECT_THROW(out = ControlCoder::encode(m), EncodeError) << m.name();
        EXPECT_EQ(out, Bytes{0x42}) << m.name();
        // frame encodes the message too, so it must fail the same way instead of producing a
        // frame.
        EXPECT_THROW(ControlCoder::frame(m), EncodeError) << m.name();
    }
    // A later message of the same kind encodes normally.
    EXPECT_NO_THROW(ControlCoder::encode(M::Metrics{controltest::sampleMetrics()}));
}

// ---- reading the envelope -------------------------------------------------------------------

struct ReadCase {
    // The input text, fed to decodeText unchanged.
    const char* json;
    // Set for rows that must decode to this value; nullopt for rows that must throw.
    std::optional<ControlMessage> expected;
    // For failures: the expected kind, and the path the error must begin with.
    DecodeError::Kind kind = DecodeError::Kind::typeMismatch;
    // Compared only with the start of the error's path; an empty prefix accepts any path.
    std::vector<std::string> pathPrefix = {};
    // For envelopes that do not name exactly one case: the description must equal kOneKey and the
    // path must be empty.
    bool oneKey = false;
};

// Empty fixture, needed only so that TEST_P can draw rows from INSTANTIATE_TEST_SUITE_P.
class ControlCoderReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ControlCoderReading, Table) {
    const auto& c = GetParam();
    // A successful row returns after the equality check; the error checks below apply only to
    // failing rows.
    if (c.expected) {
        EXPECT_EQ(decodeText(c.json), *c.expected) << c.json;
        return;
    }
    const auto e = decodeError([&] { decodeText(c.json); });
    ASSERT_TRUE(e) << c.json << " decoded";
    EXPECT_EQ(e->kind(), c.kind) << c.json << ": " << e->description();
    if (c.oneKey) {
        EXPECT_EQ(e->description(), kOneKey) << c.json;
        EXPECT_TRUE(e->path().empty()) << c.json << ": " << e->pathString();
    } else {
        // Asserting the length first keeps std::equal from reading past the end of a shorter path.
        ASSERT_GE(e->path().size(), c.pathPrefix.size()) << c.json << ": " << e->pathString();
        EXPECT_TRUE(std::equal(c.pathPrefix.begin(), c.pathPrefix.end(), e->path().begin()))
            << c.json << ": " << e->pathString();
    }
}

using K = DecodeError::Kind;

// The numeric rows show the limits. 7.0 reads as 7. 4294967295 is the largest streamID accepted,
// while 4294967296, -1 and 1.5 are dataCorrupted. 65536 is one past udpPort's range. A JSON value
// of the wrong type is typeMismatch. A null required value is valueNotFound at that value's path.
// A missing key is keyNotFound at the enclosing object. Input that is not JSON is dataCorrupted,
// including NaN, invalid UTF-8, a trailing comma and a second document.
INSTANTIATE_TEST_SUITE_P(
    Envelope, ControlCoderReading,
    ::testing::Values(
        // Members that name no case are ignored, at both levels.
        ReadCase{R"({"bye":{},"extra":1})", ControlMessage(M::Bye{})},
        ReadCase{R"({"requestUserList":{"x":1}})", ControlMessage(M::RequestUserList{})},
        ReadCase{R"({"futureMessage":{"a":1},"bye":{"why":"done"}})", ControlMessage(M::Bye{})},
        ReadCase{R"({"stopStream":{"streamID":7,"note":"x"}})", ControlMessage(M::StopStream{7})},
        ReadCase{R"({"stopStream":{"streamID":7.0}})", ControlMessage(M::StopStream{7})},
        ReadCase{R"( {"stopStream" : { "streamID" : 4294967295 } } )",
                 ControlMessage(M::StopStream{4294967295u})},
        ReadCase{R"({"videoTransport":{"udpPort":65535}})",
                 ControlMessage(M::VideoTransport{65535})},
        ReadCase{R"({"videoTransport":{"udpPort":0}})", ControlMessage(M::VideoTransport{0})},
        ReadCase{R"({"insertText":{"_0":"h\u0069\/"}})", ControlMessage(M::InsertText{"hi/"})},
        ReadCase{R"({"pairResponse":{"_0":{"success":true,"token":null}}})",
                 ControlMessage(M::PairResponse{PairResponse{true, std::nullopt}})},
        // Not exactly one case name: a type mismatch at the top level.
        ReadCase{R"({})", std::nullopt, K::typeMismatch, {}, true},
        ReadCase{R"({"Bye":{}})", std::nullopt, K::typeMismatch, {}, true},
        ReadCase{R"({"ping":{}})", std::nullopt, K::typeMismatch, {}, true},
        ReadCase{R"({"_0":{}})", std::nullopt, K::typeMismatch, {}, true},
        ReadCase{R"({"bye":{},"requestUserList":{}})", std::nullopt, K::typeMismatch, {}, true},
        ReadCase{R"({"stopStream":{"streamID":1},"requestKeyframe":{"streamID":1}})",
                 std::nullopt,
                 K::typeMismatch,
                 {},
                 true},
        // The case's value must be an object, also without payload; the document an object.
        ReadCase{R"({"bye":null})", std::nullopt, K::typeMismatch, {"bye"}},
        ReadCase{R"({"bye":true})", std::nullopt, K::typeMismatch, {"bye"}},
        ReadCase{R"({"bye":[]})", std::nullopt, K::typeMismatch, {"bye"}},
        ReadCase{R"([{"bye":{}}])", std::nullopt, K::typeMismatch, {}},
        ReadCase{R"("bye")", std::nullopt, K::typeMismatch, {}},
        ReadCase{R"(null)", std::nullopt, K::typeMismatch, {}},
        // Every key of a case is required and range-checked.
        ReadCase{R"({"stopStream":{}})", std::nullopt, K::keyNotFound, {"stopStream"}},
        ReadCase{R"({"stopStream":{"streamID":null}})",
                 std::nullopt,
                 K::valueNotFound,
                 {"stopStream", "streamID"}},
        ReadCase{R"({"stopStream":{"streamID":-1}})",
                 std::nullopt,
                 K::dataCorrupted,
                 {"stopStream", "streamID"}},
        ReadCase{R"({"stopStream":{"streamID":4294967296}})",
                 std::nullopt,
                 K::dataCorrupted,
                 {"stopStream", "streamID"}},
        ReadCase{R"({"stopStream":{"streamID":1.5}})",
                 std::nullopt,
                 K::dataCorrupted,
                 {"stopStream", "streamID"}},
        ReadCase{R"({"stopStream":{"streamID":"7"}})",
                 std::nullopt,
                 K::typeMismatch,
                 {"stopStream", "streamID"}},
        ReadCase{R"({"videoTransport":{"udpPort":65536}})",
                 std::nullopt,
                 K::dataCorrupted,
                 {"videoTransport", "udpPort"}},
        ReadCase{R"({"screenInfo":{"streamID":1,"pointsWide":390}})",
                 std::nullopt,
                 K::keyNotFound,
                 {"screenInfo"}},
        ReadCase{R"({"fitToScreen":{"streamID":1,"enabled":1}})",
                 std::nullopt,
                 K::typeMismatch,
                 {"fitToScreen", "enabled"}},
        ReadCase{R"({"insertText":{}})", std::nullopt, K::keyNotFound, {"insertText"}},
        ReadCase{
            R"({"insertText":{"_0":null}})", std::nullopt, K::valueNotFound, {"insertText", "_0"}},
        ReadCase{R"({"launchCatalogEntry":{"id":"not-a-uuid"}})",
                 std::nullopt,
                 K::dataCorrupted,
                 {"launchCatalogEntry", "id"}},
        ReadCase{R"({"hello":{"_0":{"protocolVersion":4}}})",
                 std::nullopt,
                 K::keyNotFound,
                 {"hello", "_0"}},
        ReadCase{R"({"agentList":{"_0":[{"id":"x"}]}})",
                 std::nullopt,
                 K::dataCorrupted,
                 {"agentList", "_0", "[0]", "id"}},
        // Not JSON at all.
        ReadCase{"", std::nullopt, K::dataCorrupted, {}},
        ReadCase{"{", std::nullopt, K::dataCorrupted, {}},
        ReadCase{R"({"bye":{}} {"bye":{}})", std::nullopt, K::dataCorrupted, {}},
        ReadCase{R"({"bye":{},})", std::nullopt, K::dataCorrupted, {}},
        ReadCase{R"({"screenInfo":{"streamID":1,"pointsWide":NaN,"pointsHigh":1}})",
                 std::nullopt,
                 K::dataCorrupted,
                 {}},
        ReadCase{"{\"insertText\":{\"_0\":\"\xC3\x28\"}}", std::nullopt, K::dataCorrupted, {}}));

// Unknown keys at three depths are skipped: inside the device, inside the Hello record and beside
// "_0" in the case object, plus "version" beside the case. The lower-case deviceID reads as the
// sample's id, and a null authProof reads as absent.
TEST(ControlCoderReading, NestedExtraKeysAreIgnored) {
    const char* json = R"({"hello":{"_0":{"protocolVersion":4,"device":{"name":"Ana’s iPhone",
        "model":"iPhone15,2","osVersion":"17.4","deviceID":"7c9e6679-7425-40de-944b-e07fc1f90ae7",
        "color":"blue"},"authProof":null,"futureField":[1,2]},"_1":"x"},"version":5})";
    EXPECT_EQ(decodeText(json),
              ControlMessage(M::Hello{Hello{4, controltest::sampleDevice(), std::nullopt}}));
}

// 600 nested empty arrays under an otherwise valid envelope must fail as dataCorrupted, the kind
// used for malformed JSON, and not as a type mismatch on the text payload.
TEST(ControlCoderReading, DeepNestingIsRefusedBeforeParsing) {
    std::string deep = R"({"insertText":{"_0":)";
    deep += std::string(600, '[') + std::string(600, ']') + "}}";
    const auto e = decodeError([&] { decodeText(deep); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), DecodeError::Kind::dataCorrupted);
}

// ---- frames ---------------------------------------------------------------------------------

TEST(ControlCoderFrame, CarriesExactlyTheEncodedBytes) {
    const ControlMessage m = M::StopStream{7};
    // frame both encodes the message and wraps the result, so the payload must equal the exact
    // encoding.
    const Frame f = ControlCoder::frame(m);
    EXPECT_EQ(f.type, FrameType::control);
    EXPECT_EQ(text(f.payload), R"({"stopStream":{"streamID":7}})");
    // Expected wire form: a 0x01 byte, three zero bytes and the payload size in a single byte,
    // then the payload. The cast is exact because this payload is 29 bytes.
    Bytes wire{0x01, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(f.payload.size())};
    wire.insert(wire.end(), f.payload.begin(), f.payload.end());
    EXPECT_EQ(f.encoded(), wire);
    // Decoding the frame's payload gives back the original message.
    EXPECT_EQ(ControlCoder::decode(f.payload), m);
}

// ---- concurrency ----------------------------------------------------------------------------

TEST(ControlCoderConcurrency, ManyThreadsEncodeAndDecodeAtOnce) {
    // The expected bytes are computed once, on this thread, before any worker starts.
    const auto samples = controlSamples();
    std::vector<Bytes> expected;
    for (const auto& m : samples)
        expected.push_back(ControlCoder::encode(m));
    // One counter per thread, so no two threads write the same int and no atomics are needed.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            // 20 rounds of every sample on each thread, so that many encodes and decodes overlap
            // in time.
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = 0; i < samples.size(); ++i) {
                    const Bytes b = ControlCoder::encode(samples[i]);
                    if (b != expected[i] || !(ControlCoder::decode(b) == samples[i]))
                        ++mismatches[t];
                }
        });
    // Every join must finish before the counters are read; a thread still running could change
    // them.
    for (auto& t : threads)
        t.join();
    for (int n : mismatches)
        EXPECT_EQ(n, 0);
}

} // namespace
} // namespace zelto
