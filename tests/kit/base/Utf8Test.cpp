/*
 * Checks the UTF-8 helpers. A validator accepts only well-formed text, and a sanitizer returns
 * valid text unchanged and replaces invalid bytes with U+FFFD. Converters translate between
 * Latin-1 and UTF-8. The accepted cases sit on each boundary of the encoding, such as the last
 * two-byte and first three-byte code points and the values either side of the surrogates. The
 * rejected cases step just past those boundaries.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/base/Utf8.h"

namespace zelto {
namespace {

struct Utf8Case {
    const char* name;
    std::string text;
};

// Valid input must come back from sanitizeUtf8 byte for byte, embedded NUL included.
TEST(Utf8, AcceptsWellFormedText) {
    const Utf8Case cases[] = {
        {"empty", ""},
        {"ascii", "hello, world"},
        {"embedded NUL", std::string("a\0b", 3)},
        {"U+0080", "\xC2\x80"},
        {"U+07FF", "\xDF\xBF"},
        {"U+0800", "\xE0\xA0\x80"},
        {"U+D7FF below the surrogates", "\xED\x9F\xBF"},
        {"U+E000 above the surrogates", "\xEE\x80\x80"},
        {"U+FFFF", "\xEF\xBF\xBF"},
        {"U+10000", "\xF0\x90\x80\x80"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
        {"mixed", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(isValidUtf8(c.text)) << c.name;
        EXPECT_EQ(sanitizeUtf8(c.text), c.text) << c.name;
    }
}

// Each case breaks one rule. The cases cover continuation bytes with no lead, overlong forms,
// surrogates, values past U+10FFFF and bytes that never appear in UTF-8. They also cover sequences
// cut short at the end or by a byte that is not a continuation.
TEST(Utf8, RejectsOverlongSurrogateOutOfRangeAndTruncatedSequences) {
    const Utf8Case cases[] = {
        {"lone continuation", "\x80"},
        {"lone continuation BF", "a\xBF"},
        {"overlong NUL", "\xC0\x80"},
        {"overlong 2-byte C1", "\xC1\xBF"},
        {"overlong 3-byte", "\xE0\x80\x80"},
        {"overlong 3-byte U+07FF", "\xE0\x9F\xBF"},
        {"overlong 4-byte", "\xF0\x80\x80\x80"},
        {"overlong 4-byte U+FFFF", "\xF0\x8F\xBF\xBF"},
        {"surrogate U+D800", "\xED\xA0\x80"},
        {"surrogate U+DFFF", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead byte F5", "\xF5\x80\x80\x80"},
        {"byte FE", "\xFE"},
        {"byte FF", "\xFF"},
        {"truncated 2-byte at end", "ab\xC3"},
        {"truncated 3-byte at end", "\xE2\x82"},
        {"truncated 4-byte at end", "\xF0\x9F\x98"},
        {"truncated 3-byte before ASCII", "\xE2\x82"
                                          "A"},
        {"bad continuation", "\xE2\x28\xA1"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(isValidUtf8(c.text)) << c.name;
}

// A valid lead with too few continuation bytes is one error and gets one U+FFFD. Bytes that can
// never form a valid sequence, as in overlong, surrogate or out-of-range forms, are each replaced,
// so C0 80 becomes two replacement characters.
TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubsequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"truncated at end", "a\xE2\x82", "a" + fffd},
        {"truncated before ASCII",
         "\xE2\x82"
         "A",
         fffd + "A"},
        {"truncated 4-byte", "\xF0\x9F\x98!", fffd + "!"},
        {"overlong bytes each replaced", "\xC0\x80", fffd + fffd},
        {"surrogate bytes each replaced", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above range bytes each replaced", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"valid neighbours kept", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + fffd + "\xC3\xA9"},
    };
    // Whatever the input, the sanitized output must itself pass the validator.
    for (const auto& c : cases) {
        const std::string out = sanitizeUtf8(c.text);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_TRUE(isValidUtf8(out)) << c.name;
    }
}

// Each Latin-1 byte is the code point of the same value. Bytes below 0x80 stay single and the rest
// become two bytes, so 0xE9 becomes C3 A9.
TEST(Utf8, Latin1BytesBecomeTheirCodePoints) {
    const struct {
        std::string latin1;
        std::string utf8;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xe9", "caf\xc3\xa9"},                   // é
        {"\x80\xa0\xff", "\xc2\x80\xc2\xa0\xc3\xbf"}, // C1 control, no-break space, ÿ
    };
    for (const auto& c : cases) {
        const std::string out = latin1ToUtf8(c.latin1);
        EXPECT_EQ(out, c.utf8);
        EXPECT_TRUE(isValidUtf8(out));
    }
}

// Each code point above U+00FF becomes one '?', whether a three-byte euro sign or a four-byte
// emoji. So does each invalid byte run, such as a lead byte with nothing after it or a stray
// continuation byte.
TEST(Utf8Test, Utf8BecomesLatin1WithQuestionMarksBeyondIt) {
    struct Case {
        std::string utf8;
        std::string latin1;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xc3\xa9 \xc3\xbf", "caf\xe9 \xff"},
        {"\xe2\x82\xac"
         "5",
         "?5"},                      // the euro sign has no Latin-1 byte
        {"\xf0\x9f\x98\x80!", "?!"}, // neither has an emoji
        {"\xc3", "?"},               // truncated at the end
        {"a\x80"
         "b",
         "a?b"}, // a stray continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8ToLatin1(c.utf8), c.latin1) << c.utf8;
}

} // namespace
} // namespace zelto
