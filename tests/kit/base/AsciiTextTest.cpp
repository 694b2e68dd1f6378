#include "kit/base/AsciiText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

TEST(AsciiTextTest, HexDigitValues) {
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                 {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {' ', -1}, {'\xc3', -1}};
    for (const auto& c : cases)
        EXPECT_EQ(hexDigitValue(c.c), c.value) << "digit '" << c.c << "'";
}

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
        for (auto word : spaceSeparatedWords(c.line))
            got.emplace_back(word);
        EXPECT_EQ(got, c.words) << "line \"" << c.line << "\"";
    }
}

} // namespace
} // namespace zelto
