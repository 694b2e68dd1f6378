#include "kit/base/TextHelpers.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(TextHelpers, TrimWhitespaceAndNewlinesCoversCategoryZAndControls) {
    EXPECT_EQ(trimWhitespaceAndNewlines(" \t\n\r\v\f a b \u0085"), "a b");
    // No-break space, em space, line and paragraph separators are all category Z.
    EXPECT_EQ(trimWhitespaceAndNewlines("\u00A0\u2003x\u2028\u2029"), "x");
    EXPECT_EQ(trimWhitespaceAndNewlines("\u200Bx"), "\u200Bx"); // zero-width space is Cf
    EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
    EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
    EXPECT_EQ(trimWhitespaceAndNewlines(" \xff "), "\xff"); // invalid bytes are not white space
}

TEST(TextHelpers, TrimSpacesAndTabsKeepsLineBreaks) {
    EXPECT_EQ(trimSpacesAndTabs(" \t\u3000x y\u00A0"), "x y");
    EXPECT_EQ(trimSpacesAndTabs("\nx\n"), "\nx\n");
    EXPECT_EQ(trimSpacesAndTabs("\u2028x"), "\u2028x"); // a line separator, not a space
}

TEST(TextHelpers, GraphemesAreUserPerceivedCharacters) {
    EXPECT_EQ(graphemeCount(""), 0u);
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount("e\u0301"), 1u);
    EXPECT_EQ(graphemeCount("\U0001F468\u200D\U0001F469\u200D\U0001F467!"), 2u);
    EXPECT_EQ(graphemeCount("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"), 2u); // two flags
    EXPECT_EQ(graphemeCount("\r\n"), 1u);
    EXPECT_EQ(graphemePrefix("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
    EXPECT_EQ(graphemePrefix("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1),
              "\U0001F1E9\U0001F1EA");
    EXPECT_EQ(graphemePrefix("abc", 10), "abc");
    EXPECT_EQ(graphemePrefix("abc", 0), "");
}

TEST(TextHelpers, LowercasedUsesTheFullMapping) {
    EXPECT_EQ(lowercased("ClAuDe"), "claude");
    EXPECT_EQ(lowercased("\u00C9COLE"), "\u00E9cole");
    EXPECT_EQ(lowercased("\u0130"), "i\u0307"); // one code point becomes two
    EXPECT_EQ(lowercased("\u03A3"), "\u03C3");
}

TEST(TextHelpers, CanonicalEquivalence) {
    EXPECT_TRUE(canonicallyEqual("caf\u00E9", "cafe\u0301"));
    EXPECT_TRUE(canonicallyEqual("\u212B", "\u00C5")); // angstrom sign and A with ring
    EXPECT_TRUE(canonicallyEqual("", ""));
    EXPECT_FALSE(canonicallyEqual("cafe", "caf\u00E9"));
    EXPECT_FALSE(canonicallyEqual("\uFB01", "fi")); // compatibility only, not canonical
    EXPECT_FALSE(canonicallyEqual("a", "A"));
}

} // namespace
} // namespace zelto
