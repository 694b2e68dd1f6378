/*
 * Checks the ASCII-only text helpers against tables of inputs and expected results. It covers hex
 * digit values, two-digit hex output, strict decimal parsing and ASCII lower-casing. It also
 * covers trimming by a fixed or caller-chosen blank set and splitting a line into space-separated
 * words. Each loop tags a failure with its input, so one bad case does not hide the others. Bytes
 * above 0x7F appear throughout to show these helpers leave non-ASCII bytes alone.
 */
#include "kit/base/AsciiText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelto {
namespace {

// Besides the ends of the digit and letter ranges, the table probes the characters just outside
// each range and expects -1 for them: '/' and ':' on either side of the digits, and 'g' or 'G'
// after the letters. A space and a byte above 0x7F must also give -1.
TEST(AsciiTextTest, HexDigitValues) {
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                 {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {' ', -1}, {'\xc3', -1}};
    for (const auto& c : cases)
        EXPECT_EQ(hexDigitValue(c.c), c.value) << "digit '" << c.c << "'";
}

// Each output starts as "x", which shows that appendHexByte appends rather than replaces. The case
// 0x10 giving "10" shows the high digit is written first.
TEST(AsciiTextTest, HexBytesAreTwoDigitsHighFirstInTheChosenCase) {
    const struct {
        unsigned char byte;
        HexCase letters;
        std::string expected;
    } cases[] = {
        {0x00, HexCase::upper, "00"}, {0x0F, HexCase::upper, "0F"}, {0xA5, HexCase::upper, "A5"},
        {0xFF, HexCase::upper, "FF"}, {0x0F, HexCase::lower, "0f"}, {0xA5, HexCase::lower, "a5"},
        {0xFF, HexCase::lower, "ff"}, {0x10, HexCase::lower, "10"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        appendHexByte(out, c.byte, c.letters);
        EXPECT_EQ(out, "x" + c.expected) << "byte " << int{c.byte};
    }
}

// Eighteen digits are the most accepted, so 999999999999999999 is the largest text that parses.
// Leading zeros count toward that width, and a sign, a space, a letter or empty text all give
// nullopt.
TEST(AsciiTextTest, Decimals) {
    const struct {
        std::string text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"00042", 42},
        {"999999999999999999", 999999999999999999ULL},
        // Nineteen digits could overflow: refused whatever their value.
        {"0000000000000000001", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asciiDecimal(c.text), c.value) << "text \"" << c.text << "\"";
}

// Only ASCII letters change case: the two bytes of the accented capital stay as they were, while
// the Z after them becomes z. Trimming removes spaces and tabs at the ends only and keeps the run
// between a and b.
TEST(AsciiTextTest, LowerCaseAndTrimmingTouchOnlyAscii) {
    EXPECT_EQ(asciiLowercased("Content-LENGTH: \xC3\x89Z"), "content-length: \xC3\x89z");
    EXPECT_EQ(trimSpacesAndTabsAscii(" \t a \t b\t "), "a \t b");
    EXPECT_EQ(trimSpacesAndTabsAscii(" \t "), "");
    // Line breaks and the no-break space are not blanks here.
    EXPECT_EQ(trimSpacesAndTabsAscii("\r\xA0z\xA0\n"), "\r\xA0z\xA0\n");
}

// Each row gives the text, the caller's blank set, and what trimming the start, the end and both
// ends must leave. A character outside the set stops trimming, as the trailing \r does in the
// third row, and an empty set leaves the text whole.
TEST(AsciiTextTest, TrimmingRemovesOnlyTheCallersBlanksAtTheChosenEnds) {
    const struct {
        std::string_view text;
        std::string_view blanks;
        std::string_view start, end, both;
    } cases[] = {
        {"", " ", "", "", ""},
        {"   ", " ", "", "", ""},
        {" \ta b\t\r", " \t", "a b\t\r", " \ta b\t\r", "a b\t\r"},
        {" \ta b\t\r", " \t\r", "a b\t\r", " \ta b", "a b"},
        {"\xA0x\xA0", " \t\xA0", "x\xA0", "\xA0x", "x"},
        {"\n\v x \f", kAsciiWhitespace, "x \f", "\n\v x", "x"},
        {"x", "", "x", "x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimAsciiStart(c.text, c.blanks), c.start) << c.text;
        EXPECT_EQ(trimAsciiEnd(c.text, c.blanks), c.end) << c.text;
        EXPECT_EQ(trimAscii(c.text, c.blanks), c.both) << c.text;
    }
}

// A run of spaces counts as one separator, and leading or trailing spaces yield no empty words, so
// a blank line gives an empty list.
TEST(AsciiTextTest, SpaceSeparatedWords) {
    const struct {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"    ", {}},
        {"GET / HTTP/1.1", {"GET", "/", "HTTP/1.1"}},
        {"  node   4242  me   22u  IPv4 ", {"node", "4242", "me", "22u", "IPv4"}},
        // Tabs belong to the word: command output here separates columns with spaces only.
        {"a\tb c", {"a\tb", "c"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // Each word is turned into a std::string so the result can be compared with the expected
        // vector.
        for (auto word : spaceSeparatedWords(c.line))
            got.emplace_back(word);
        EXPECT_EQ(got, c.words) << "line \"" << c.line << "\"";
    }
}

} // namespace
} // namespace zelto
