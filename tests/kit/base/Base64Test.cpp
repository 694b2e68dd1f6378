/*
 * Checks base64 with the standard alphabet and '=' padding: known vectors in both directions, the
 * '+' and '/' digits, round trips over every byte value, and strict refusal of malformed text.
 * Decoding returns an optional that is empty when the text is refused.
 */
#include <gtest/gtest.h>

#include "kit/base/Base64.h"

namespace zelto {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(bytesFrom(plain)), encoded) << plain;
        EXPECT_EQ(base64Decode(encoded), bytesFrom(plain)) << encoded;
    }
}

TEST(Base64, UsesTheStandardAlphabetWithPlusAndSlash) {
    // The three bytes split into six-bit groups valued 62 and 63 in turn, which the standard
    // alphabet writes as '+' and '/'.
    EXPECT_EQ(base64Encode(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(base64Decode("+/+/"), (Bytes{0xFB, 0xFF, 0xBF}));
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    // Steps of 37 give lengths 0, 37, 74 and so on up to 222, whose remainders modulo three cycle
    // through 0, 1 and 2. That covers every padding form before the full 256 bytes are checked on
    // their own.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(base64Decode(base64Encode(part)), part) << n;
    }
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

// Decoding accepts only whole groups of four digits from the standard alphabet, with padding only
// at the very end. Whitespace and the URL-safe digits are refused too.
TEST(Base64, RejectsMalformedText) {
    const char* cases[] = {
        "Zg",       // not a multiple of four
        "Zg=",      // not a multiple of four
        "Z===",     // too much padding
        "=Zg=",     // padding first
        "Zg==Zm8=", // padding in the middle
        "Zm=v",     // data after padding
        "Zm9v\n",   // whitespace
        "Zm 9",     // whitespace
        "Zm9-",     // URL-safe alphabet
        "Zm9_",     // URL-safe alphabet
        "Zm9\x80",  // non-ASCII
    };
    for (const char* text : cases)
        EXPECT_FALSE(base64Decode(text).has_value()) << text;
}

} // namespace
} // namespace zelto
