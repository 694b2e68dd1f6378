/*
 * Checks the JSON coding of the streaming records: the VideoCodec case names, the StreamTarget
 * case type and the StartStream, StreamConfig, StreamStarted and UpdateStream messages.
 * StreamTarget is written as a one-key object per case, and a parameterized table drives its
 * decoding, including which failures must be one-key type mismatches. Other tests cover optional
 * client sizes, the unsigned 32-bit range of streamID, NaN quality and reading a rect from whole
 * or fractional numbers.
 */
#include "kit/models/Streams.h"

#include "tests/kit/json/JsonTestSupport.h"

namespace zelto {
namespace {

using namespace jsontest;

// maxDimension 1920, maxFPS 60, hevc, quality 0.7, cursor shown; it matches the config inside the
// StartStream document below.
const StreamConfig kConfig{1920, 60, VideoCodec::hevc, 0.7, true};

TEST(VideoCodec, CaseNamesExactly) {
    EXPECT_EQ(fromJson<VideoCodec>(R"("hevc")"), VideoCodec::hevc);
    EXPECT_EQ(fromJson<VideoCodec>(R"("h264")"), VideoCodec::h264);
    // Codec text must match a case name exactly, so upper case, an alias or empty text fails.
    for (const char* bad : {R"("HEVC")", R"("H264")", R"("avc")", R"("")"})
        EXPECT_THROW(fromJson<VideoCodec>(bad), DecodeError) << bad;
    EXPECT_EQ(rawValue(VideoCodec::h264), "h264");
    EXPECT_EQ(fromRawValue<VideoCodec>("hevc"), VideoCodec::hevc);
    EXPECT_EQ(fromRawValue<VideoCodec>("Hevc"), std::nullopt);
}

TEST(StreamTarget, WritesTheDocumentedForms) {
    // Display and Window carry their id under id, App under bundleID, and Unified writes an empty
    // object.
    EXPECT_EQ(toCompactJson(StreamTarget{StreamTarget::Display{1}}), R"({"display":{"id":1}})");
    EXPECT_EQ(toCompactJson(StreamTarget{StreamTarget::Unified{}}), R"({"unified":{}})");
    EXPECT_EQ(toCompactJson(StreamTarget{StreamTarget::Window{4711}}), R"({"window":{"id":4711}})");
    EXPECT_EQ(toCompactJson(StreamTarget{StreamTarget::App{"com.apple.Terminal"}}),
              R"({"app":{"bundleID":"com.apple.Terminal"}})");
}

struct TargetCase {
    const char* json;
    std::optional<StreamTarget> expected;
    bool oneKeyError = false;
};

class StreamTargetReading : public ::testing::TestWithParam<TargetCase> {};

// Failing rows marked oneKeyError must report kOneKey as a type mismatch; other failing rows only
// need to fail.
TEST_P(StreamTargetReading, Table) {
    const auto& c = GetParam();
    if (c.expected) {
        EXPECT_EQ(fromJson<StreamTarget>(c.json), *c.expected) << c.json;
        return;
    }
    const auto e = decodeError([&] { fromJson<StreamTarget>(c.json); });
    if (c.oneKeyError) {
        EXPECT_EQ(e.description(), kOneKey) << c.json;
        EXPECT_EQ(e.kind(), DecodeError::Kind::typeMismatch);
    }
}

// Extra members inside or beside the payload are ignored. A Unified payload that is not an object
// fails, and so does a Display without id. Zero or two case keys give the one-key error.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamTargetReading,
    ::testing::Values(
        TargetCase{R"({"display":{"id":7}})", StreamTarget{StreamTarget::Display{7}}},
        TargetCase{R"({"window":{"id":7}})", StreamTarget{StreamTarget::Window{7}}},
        TargetCase{R"({"display":{"bundleID":"x"}})", std::nullopt},
        TargetCase{R"({"unified":{}})", StreamTarget{StreamTarget::Unified{}}},
        TargetCase{R"({"unified":{"id":1}})", StreamTarget{StreamTarget::Unified{}}},
        TargetCase{R"({"unified":{"x":1}})", StreamTarget{StreamTarget::Unified{}}},
        TargetCase{R"({"unified":[]})", std::nullopt},
        TargetCase{R"({"unified":null})", std::nullopt},
        TargetCase{R"({"unified":true})", std::nullopt},
        TargetCase{R"({"display":{"id":1},"note":0})", StreamTarget{StreamTarget::Display{1}}},
        TargetCase{R"({})", std::nullopt, true},
        TargetCase{R"({"display":{"id":1},"window":{"id":2}})", std::nullopt, true},
        TargetCase{R"({"display":{"id":1},"app":{"bundleID":"x"}})", std::nullopt, true}));

TEST(StreamTarget, DisplayAndWindowWithTheSameIdDiffer) {
    // Equality depends on the case as well as the payload, so the same id under Display and Window
    // differs.
    EXPECT_NE(StreamTarget{StreamTarget::Display{5}}, StreamTarget{StreamTarget::Window{5}});
    EXPECT_EQ(StreamTarget{StreamTarget::App{"a"}}, StreamTarget{StreamTarget::App{"a"}});
}

TEST(StartStream, ReadsTheDocumentedPayload) {
    const auto s = fromJson<StartStream>(
        R"({"streamID":3,"target":{"window":{"id":4711}},"config":{"maxDimension":1920,)"
        R"("maxFPS":60,"codec":"hevc","quality":0.7,"showsCursor":true},)"
        R"("clientPointWidth":1180,"clientPointHeight":820})");
    // The whole point sizes 1180 and 820 decode to doubles.
    EXPECT_EQ(s,
              (StartStream{3, StreamTarget{StreamTarget::Window{4711}}, kConfig, 1180.0, 820.0}));
}

// Each client size is optional by itself. Setting only the width writes only the width and changes
// equality.
TEST(StartStream, ScreenSizesAreOptionalEachByItself) {
    StartStream s{3, StreamTarget{StreamTarget::Unified{}}, kConfig};
    std::string text = toCompactJson(s);
    EXPECT_FALSE(hasKey(text, "clientPointWidth"));
    EXPECT_FALSE(hasKey(text, "clientPointHeight"));
    expectRoundTrip(s);
    s.clientPointWidth = 390;
    text = toCompactJson(s);
    EXPECT_TRUE(hasKey(text, "clientPointWidth"));
    EXPECT_FALSE(hasKey(text, "clientPointHeight"));
    expectRoundTrip(s);
    EXPECT_NE(s, (StartStream{3, StreamTarget{StreamTarget::Unified{}}, kConfig}));
}

TEST(StartStream, StreamIdIsUnsigned32Bit) {
    // rest completes the document, so each check varies only streamID, whose valid range is 0 to
    // 4294967295.
    const std::string rest = R"(,"target":{"unified":{}},"config":{"maxDimension":1,"maxFPS":1,)"
                             R"("codec":"h264","quality":1,"showsCursor":false}})";
    EXPECT_EQ(fromJson<StartStream>(R"({"streamID":4294967295)" + rest).streamID, 4294967295u);
    EXPECT_THROW(fromJson<StartStream>(R"({"streamID":4294967296)" + rest), DecodeError);
    EXPECT_THROW(fromJson<StartStream>(R"({"streamID":-1)" + rest), DecodeError);
}

TEST(StreamConfig, CodecMustBeACaseNameAndNaNQualityCannotBeWritten) {
    for (const char* codec : {"H264", "avc"}) {
        const auto e = decodeError([&] {
            fromJson<StreamConfig>(std::string(R"({"maxDimension":1,"maxFPS":1,"codec":")") +
                                   codec + R"(","quality":1,"showsCursor":false})");
        });
        // An unknown codec fails with the path codec.
        EXPECT_EQ(e.path(), std::vector<std::string>{"codec"});
    }
    StreamConfig bad = kConfig;
    bad.quality = std::nan("");
    EXPECT_THROW(toCompactJson(bad), EncodeError);
    // A NaN quality makes the config unequal to itself, as plain double comparison would, and
    // encoding throws.
    EXPECT_NE(bad, bad);
}

TEST(StreamStarted, ContentRectWithFractionsReadsEqual) {
    // contentRect reads whole or fractional numbers into an equal Rect made of origin and size
    // pairs.
    const auto a = fromJson<StreamStarted>(
        R"({"streamID":1,"pixelWidth":3024,"pixelHeight":1964,"contentRect":[[0,0],[1512,982]]})");
    const auto b = fromJson<StreamStarted>(R"({"streamID":1,"pixelWidth":3024,"pixelHeight":1964,)"
                                           R"("contentRect":[[0.0,0.0],[1512.0,982.0]]})");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.contentRect, (Rect{0, 0, 1512, 982}));
    expectRoundTrip(a);
}

TEST(UpdateStream, RoundTrips) {
    expectRoundTrip(UpdateStream{9, StreamConfig{720, 30, VideoCodec::h264, 0.25, false}});
    // config has no default, so a document with only streamID fails.
    EXPECT_THROW(fromJson<UpdateStream>(R"({"streamID":9})"), DecodeError);
}

} // namespace
} // namespace zelto
