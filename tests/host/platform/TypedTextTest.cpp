/*
 * Checks typedKeys, which turns UTF-16 text into one TypedKey per Unicode scalar. Line breaks
 * become returnKey, tab becomes tab, and other controls and unpaired surrogates type nothing. An
 * in/out argument holds the last scalar seen, so a CR LF split across two calls yields a single
 * return.
 */
#include "host/platform/TypedText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

using K = TypedKey::Kind;

// Builds a key that types one code point.
TypedKey ch(char32_t cp) {
    return {K::character, cp};
}
// Key-only entries carry no code point.
const TypedKey kReturn{K::returnKey};
const TypedKey kTab{K::tab};

TEST(TypedTextTest, OneKeyPerScalarWithLineBreaksAndTabsAsKeys) {
    // before is the value passed in as the last scalar, and after is the value it must hold once
    // the call returns.
    const struct {
        const char* name;
        std::u16string text;
        char32_t before;
        std::vector<TypedKey> keys;
        char32_t after;
    } cases[] = {
        {"plain", u"aB", 0, {ch(U'a'), ch(U'B')}, U'B'},
        {"a pair is one scalar", u"x\U0001F600", 0, {ch(U'x'), ch(U'\U0001F600')}, U'\U0001F600'},
        {"BMP beyond ASCII", u"\u00e9\u20ac", 0, {ch(U'\u00e9'), ch(U'\u20ac')}, U'\u20ac'},
        {"LF, CR, CR LF",
         u"a\nb\rc\r\nd",
         0,
         {ch(U'a'), kReturn, ch(U'b'), kReturn, ch(U'c'), kReturn, ch(U'd')},
         U'd'},
        {"LF CR is two", u"\n\r", 0, {kReturn, kReturn}, U'\r'},
        {"a CR ending the text before", u"\nx", U'\r', {ch(U'x')}, U'x'},
        {"an LF before is no CR", u"\nx", U'\n', {kReturn, ch(U'x')}, U'x'},
        {"tab", u"\t", 0, {kTab}, U'\t'},
        // Other control characters (C0, DEL, C1) type nothing but still count as typed.
        {"controls", std::u16string(u"\0\x1b\x7f\x85", 4), U'\r', {}, U'\x85'},
        {"control between CR and LF", u"\r\x01\n", 0, {kReturn, kReturn}, U'\n'},
        {"lone high surrogate", std::u16string{0xD83D, u'a'}, 0, {ch(U'a')}, U'a'},
        {"lone low surrogate", std::u16string{u'a', 0xDE00}, 0, {ch(U'a')}, 0xDE00},
        {"high surrogate last", std::u16string{0xD83D}, 0, {}, 0xD83D},
        {"empty", u"", U'\r', {}, U'\r'},
    };
    // last starts at c.before and is updated through the reference, e.g. an LF after a CR from an
    // earlier call types nothing, and a lone low surrogate types nothing but still becomes last.
    for (const auto& c : cases) {
        char32_t last = c.before;
        EXPECT_EQ(typedKeys(c.text, last), c.keys) << c.name;
        EXPECT_EQ(last, c.after) << c.name;
    }
}

} // namespace
} // namespace zelto
