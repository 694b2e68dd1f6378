/*
 * Checks that bonjourInstanceName turns a computer name into an instance name that fits
 * kBonjourMaxNameBytes (63 bytes in these cases). It cuts only between whole UTF-8 characters,
 * replaces invalid or truncated sequences with U+FFFD, and gives "Linux computer" for an empty
 * name. A second test checks that a name already produced comes back unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/platform/BonjourAdvertiser.h"

namespace zelto {
namespace {

// One table row; what labels a failing row through SCOPED_TRACE.
struct NameCase {
    const char* what;
    std::string computerName;
    std::string expected;
};

// Concatenates n copies of s; a count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(BonjourInstanceName, CutsToOneLabelOnCharacterBoundaries) {
    const std::string euro = "\xE2\x82\xAC";        // 3 bytes
    const std::string eAcute = "\xC3\xA9";          // 2 bytes
    const std::string grin = "\xF0\x9F\x98\x80";    // 4 bytes
    const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD
    // A character that would cross byte 63 is dropped whole, and so is a replacement character: 61
    // bytes plus the three-byte U+FFFD make 64, so only the 61 'a's remain.
    const NameCase cases[] = {
        {"empty name", "", "Linux computer"},
        {"plain name", "Studio", "Studio"},
        {"exactly 63 bytes", std::string(63, 'a'), std::string(63, 'a')},
        {"64 bytes", std::string(64, 'a'), std::string(63, 'a')},
        {"two-byte character ending at 63", std::string(61, 'a') + eAcute,
         std::string(61, 'a') + eAcute},
        {"two-byte character straddling 63", std::string(62, 'a') + eAcute, std::string(62, 'a')},
        {"three-byte character straddling 63", std::string(61, 'a') + euro, std::string(61, 'a')},
        {"four-byte character straddling 63", std::string(60, 'a') + grin, std::string(60, 'a')},
        {"21 euro signs are 63 bytes", repeat(euro, 21), repeat(euro, 21)},
        {"22 euro signs lose the last", repeat(euro, 22), repeat(euro, 21)},
        {"invalid byte becomes U+FFFD", "Box\xFF", "Box" + replacement},
        {"truncated sequence becomes U+FFFD", "Box\xE2\x82", "Box" + replacement},
        {"replacement counted in bytes", std::string(61, 'a') + "\xFF", std::string(61, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = bonjourInstanceName(c.computerName);
        EXPECT_EQ(name, c.expected);
        // The size bound is checked on every row, independently of the expected string.
        EXPECT_LE(name.size(), kBonjourMaxNameBytes);
    }
}

TEST(BonjourInstanceName, IsStableWhenAppliedTwice) {
    // Seventy bytes are cut to 63, and the invalid byte becomes U+FFFD, which is valid UTF-8, so a
    // second pass must find nothing to change.
    for (const std::string& raw : {std::string(), std::string(70, 'x'), std::string("Lab \xFF")}) {
        const std::string once = bonjourInstanceName(raw);
        EXPECT_EQ(bonjourInstanceName(once), once);
    }
}

} // namespace
} // namespace zelto
