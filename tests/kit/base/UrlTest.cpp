/*
 * Checks Url: parsing, which keeps the given text unchanged and refuses text that is no address,
 * equality by text, and percent encoding with a caller-chosen set of punctuation left as is.
 */
#include "kit/base/Url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zelto {
namespace {

TEST(Url, AcceptsAddressText) {
    for (const char* text :
         {"https://tailscale.com/download", "http://127.0.0.1:8080/path?q=1&r=%20#frag",
          "http://[fd7a::1]:47901/", "mailto:someone@example.com", "relative/path", "x"}) {
        const auto url = Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->string(), text);
    }
}

// Refused here are empty text, spaces, control characters, incomplete or non-hex percent escapes,
// a second '#', quotes, angle brackets and raw non-ASCII bytes.
TEST(Url, RefusesWhatIsNoAddress) {
    for (const char* text : {"", "has space", "http://x/\n", "http://x/%2", "http://x/%zz", "a#b#c",
                             "http://x/\"", "caf\u00e9.test", "http://x/<y>"})
        EXPECT_FALSE(Url::parse(text).has_value()) << text;
}

// Equality compares the text as written, so a host that differs only in letter case makes a
// different Url.
TEST(Url, EqualByText) {
    EXPECT_EQ(*Url::parse("http://a/"), *Url::parse("http://a/"));
    EXPECT_NE(*Url::parse("http://a/"), *Url::parse("http://A/"));
}

// Letters and digits always pass through, and '%' itself becomes %25. Every other byte becomes %
// plus two upper-case hex digits unless it appears in the kept set.
TEST(Url, PercentEncodingKeepsLettersDigitsAndOnlyTheChosenPunctuation) {
    const struct {
        std::string text;
        std::string_view kept;
        std::string expected;
    } cases[] = {
        {"", "", ""},
        {"Az09", "", "Az09"},
        {"a b&c=d+e", "", "a%20b%26c%3Dd%2Be"},
        {"a/b?c", "", "a%2Fb%3Fc"},
        {"a/b?c", "/?", "a/b?c"},
        {"-._~", "", "%2D%2E%5F%7E"},
        {"-._~", "-._~", "-._~"},
        // Bytes past ASCII, NUL and DEL are always escaped, whatever is kept.
        {"\xC3\x9C", "-", "%C3%9C"},
        {std::string("a\0b\x7F", 4), "-", "a%00b%7F"},
        {"100%", "", "100%25"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentEncoded(c.text, c.kept), c.expected) << c.text << " keeping " << c.kept;
}

} // namespace
} // namespace zelto
