/*
 * Checks the JSON coding of AudioConfig and of ClipboardPayload, which wraps the ClipboardContent
 * case type. Byte fields travel as base64 text and stay required even when empty. Clipboard
 * content is written as a one-key object whose value sits under _0. A parameterized table covers
 * malformed payloads and which of them report the kOneKey description at the content path.
 */
#include "kit/models/MediaRecords.h"

#include "tests/kit/json/JsonTestSupport.h"

namespace zelto {
namespace {

using namespace jsontest;

TEST(AudioConfig, WholeSampleRateReadsAsDouble) {
    const AudioConfig a{48000.0, 2, Bytes{0x11, 0x90}};
    // 48000 written without a fraction decodes to 48000.0, and the cookie text EZA= is expected to
    // decode to the bytes 0x11 0x90.
    EXPECT_EQ(fromJson<AudioConfig>(R"({"sampleRate":48000,"channels":2,"magicCookie":"EZA="})"),
              a);
    expectRoundTrip(a);
}

TEST(AudioConfig, EmptyCookieIsWrittenAndRequired) {
    const AudioConfig a{44100.0, 1, Bytes{}};
    EXPECT_NE(toCompactJson(a).find(R"("magicCookie":"")"), std::string::npos);
    expectRoundTrip(a);
    // An empty cookie is still written, yet a document that omits magicCookie fails to decode.
    EXPECT_THROW(fromJson<AudioConfig>(R"({"sampleRate":44100,"channels":1})"), DecodeError);
}

TEST(AudioConfig, NaNSampleRateCannotBeWritten) {
    EXPECT_THROW(toCompactJson(AudioConfig{std::nan(""), 2, {}}), EncodeError);
}

TEST(ClipboardPayload, TextWritesTheDocumentedShape) {
    const ClipboardPayload p{ClipboardContent{ClipboardContent::Text{"hello"}}};
    EXPECT_EQ(toCompactJson(p), R"({"content":{"text":{"_0":"hello"}}})");
    EXPECT_EQ(fromJson<ClipboardPayload>(R"({"content":{"text":{"_0":"hello"}}})"), p);
}

TEST(ClipboardPayload, ImageIsBase64UnderTheUnlabelledMember) {
    const ClipboardContent c{ClipboardContent::Image{Bytes{0x89, 'P', 'N', 'G'}}};
    // The image bytes are base64 text with padding, as the expected iVBORw== shows.
    EXPECT_EQ(toCompactJson(c), R"({"image":{"_0":"iVBORw=="}})");
    expectRoundTrip(ClipboardPayload{c});
}

TEST(ClipboardPayload, EmptyTextIsUnequalToEmptyImage) {
    const ClipboardContent text{ClipboardContent::Text{""}};
    const ClipboardContent image{ClipboardContent::Image{}};
    // Empty text and an empty image are different cases, so they compare unequal even though both
    // are empty.
    EXPECT_NE(text, image);
    EXPECT_EQ(fromJson<ClipboardPayload>(R"({"content":{"text":{"_0":""}}})").content, text);
    EXPECT_EQ(toCompactJson(ClipboardPayload{text}), R"({"content":{"text":{"_0":""}}})");
}

struct BadPayload {
    const char* json;
    bool oneKeyError;
};

class ClipboardPayloadFailures : public ::testing::TestWithParam<BadPayload> {};

TEST_P(ClipboardPayloadFailures, Table) {
    // Every row must fail. Only rows marked oneKeyError also check the description and that the
    // path stops at content.
    const auto e = decodeError([&] { fromJson<ClipboardPayload>(GetParam().json); });
    if (GetParam().oneKeyError) {
        EXPECT_EQ(e.description(), kOneKey);
        EXPECT_EQ(e.path(), std::vector<std::string>{"content"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipboardPayloadFailures,
    ::testing::Values(BadPayload{R"({"content":{}})", true},
                      BadPayload{R"({"content":{"text":{"_0":"a"},"image":{"_0":""}}})", true},
                      BadPayload{R"({"content":{"text":{"0":"a"}}})", false},
                      BadPayload{R"({"content":{"image":{"_0":"not base64!"}}})", false},
                      BadPayload{R"({})", false}, BadPayload{R"({"content":null})", false}));

} // namespace
} // namespace zelto
