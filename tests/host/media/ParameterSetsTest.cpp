/*
 * Checks the Annex B splitter, the start-code-to-length rewrite and the AVC and HEVC decoder
 * configuration record builders. splitAnnexB results pass through units() so that one comparison
 * checks both the bytes of each unit and where units begin. The record tests feed short header
 * streams and either compare the output byte for byte or expect EncoderError when a needed
 * parameter set is absent or cut short.
 */
#include "host/media/ParameterSets.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// Puts 0xEE before each unit: units {67 AA} and {68 BB} give EE 67 AA EE 68 BB, so two units
// merged or one unit split changes the result.
Bytes units(std::vector<ByteView> views) {
    Bytes joined;
    for (auto v : views) {
        joined.push_back(0xEE); // separator, so unit boundaries show in a comparison
        joined.insert(joined.end(), v.begin(), v.end());
    }
    return joined;
}

TEST(SplitAnnexB, CutsAtThreeAndFourByteStartCodes) {
    struct Case {
        const char* what;
        Bytes stream;
        Bytes expected;
    };
    const Case cases[] = {
        {"four-byte codes",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB},
         {0xEE, 0x67, 0xAA, 0xEE, 0x68, 0xBB}},
        {"three-byte codes",
         {0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x41, 3},
         {0xEE, 0x65, 1, 2, 0xEE, 0x41, 3}},
        {"mixed, trailing zeros dropped",
         {0, 0, 1, 0x06, 5, 0, 0, 0, 0, 1, 0x65, 9},
         {0xEE, 0x06, 5, 0xEE, 0x65, 9}},
        {"empty units skipped", {0, 0, 1, 0, 0, 1, 0x65, 7}, {0xEE, 0x65, 7}},
        {"no start code: nothing", {0x65, 1, 2}, {}},
        {"empty stream", {}, {}},
    };
    // SCOPED_TRACE adds the case name to any failure inside this iteration, so a failing table row
    // can be told apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(units(splitAnnexB(c.stream)), c.expected);
    }
}

TEST(LengthPrefixed, ReplacesStartCodesWithBigEndianLengths) {
    // The first unit is 2 bytes and gets 0,0,0,2. The second unit follows a three-byte code, is 3
    // bytes and gets 0,0,0,3, so the output is one byte longer than the input.
    const Bytes stream{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0xCC};
    EXPECT_EQ(lengthPrefixed(stream),
              (Bytes{0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 3, 0x68, 0xBB, 0xCC}));
    // An empty stream gives an empty result rather than an error.
    EXPECT_TRUE(lengthPrefixed(Bytes{}).empty());
}

TEST(AvcRecord, CarriesProfileLevelAndBothParameterSets) {
    const Bytes headers{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C};
    EXPECT_EQ(avcDecoderConfigurationRecord(headers),
              (Bytes{1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 5, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 1, 0, 3,
                     0x68, 0xCE, 0x3C}));
}

TEST(AvcRecord, HighProfileAppendsChromaFormatAndBitDepths) {
    // seq_parameter_set_id 0, chroma_format_idc 1, both bit depths 8: bits 1 010 1 1 -> 0xAC.
    const Bytes headers{0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 1, 0x68, 0xEB};
    const auto record = avcDecoderConfigurationRecord(headers);
    // Guards the end() - 4 arithmetic below, which would go before begin() on a record shorter
    // than four bytes.
    ASSERT_GE(record.size(), 4u);
    EXPECT_EQ(Bytes(record.end() - 4, record.end()), (Bytes{0xFD, 0xF8, 0xF8, 0x00}));
}

// Each call below lacks a parameter set its record needs, or has one too short to read, and must
// throw rather than return a partial record.
TEST(Records, RefuseHeadersWithoutTheirParameterSets) {
    const Bytes spsOnly{0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA};
    EXPECT_THROW(avcDecoderConfigurationRecord(spsOnly), EncoderError);
    // An empty stream has no units at all and is refused the same way.
    EXPECT_THROW(avcDecoderConfigurationRecord(Bytes{}), EncoderError);
    const Bytes noVps{0, 0, 1, 0x42, 0x01, 0xAA, 0, 0, 1, 0x44, 0x01, 0xBB};
    EXPECT_THROW(hevcDecoderConfigurationRecord(noVps), EncoderError);
    // A truncated SPS is refused, not read past its end.
    const Bytes truncated{0,    0,    1,    0x40, 0x01, 0x0C, 0,    0,    1,
                          0x42, 0x01, 0x01, 0,    0,    1,    0x44, 0x01, 0xC1};
    EXPECT_THROW(hevcDecoderConfigurationRecord(truncated), EncoderError);
}

} // namespace
} // namespace zelto
