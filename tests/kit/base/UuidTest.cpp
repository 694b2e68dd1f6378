/*
 * Checks Uuid. It parses the dashed 36-character text in any letter case into sixteen bytes and
 * writes it back in upper case. It also covers the all-zero nil value, random version-4 values,
 * ordering by bytes, and stable values derived from text by two hashes. Uuid is used as a key in
 * std::set and std::unordered_set here, so it must both order and hash.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "kit/base/Uuid.h"

namespace zelto {
namespace {

// The sample UUID's sixteen bytes, in the order its text lists them.
const Uuid::Storage kSampleBytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                 0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};

// Upper, lower and mixed case in one text must all parse to the same bytes and print in upper
// case.
TEST(Uuid, ParsesEitherCaseIntoCanonicalByteOrder) {
    for (const char* text :
         {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
          "e621E1F8-c36C-495a-93Fc-0C247a3E6e5F"}) {
        const auto uuid = Uuid::parse(text);
        ASSERT_TRUE(uuid.has_value()) << text;
        EXPECT_EQ(uuid->bytes(), kSampleBytes) << text;
        EXPECT_EQ(uuid->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F") << text;
    }
}

TEST(Uuid, WritesUpperCaseCanonicalText) {
    EXPECT_EQ(Uuid(kSampleBytes).string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid().string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(Uuid().isNil());
    EXPECT_FALSE(Uuid(kSampleBytes).isNil());
}

// Only the exact 8-4-4-4-12 layout of hex digits joined by dashes is accepted. Braces, spaces,
// signs, other separators or a shifted dash are refused.
TEST(Uuid, RejectsAnyOtherText) {
    const char* cases[] = {
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",       // no dashes
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // short
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // long
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", // braces
        "E621E1F8C-36C-495A-93FC-0C247A3E6E5F",   // dash moved
        "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",   // wrong separator
        "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",   // not hexadecimal
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",   // trailing space
        "+621E1F8-C36C-495A-93FC-0C247A3E6E5F",   // sign
    };
    for (const char* text : cases)
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
}

// The high nibble of byte 6 holds the version, 4, and the top two bits of byte 8 must be 10, the
// RFC 4122 variant. Each draw must also survive a text round trip and be new among the 64.
TEST(Uuid, RandomIsVersionFourAndFresh) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid u = Uuid::random();
        EXPECT_EQ(u.bytes()[6] >> 4, 4);
        EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
        EXPECT_EQ(Uuid::parse(u.string()), u);
        EXPECT_TRUE(seen.insert(u).second);
    }
}

// Ordering starts at the first byte, so a 1 there sorts after all zeros.
TEST(Uuid, OrdersAndComparesByBytes) {
    Uuid::Storage low{}, high{};
    high[0] = 1;
    EXPECT_LT(Uuid(low), Uuid(high));
    EXPECT_EQ(Uuid(kSampleBytes), *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    std::set<Uuid> ordered{Uuid(high), Uuid(low)};
    EXPECT_EQ(*ordered.begin(), Uuid(low));
}

// The result depends only on the text's bytes, so a const char* and a std::string with the same
// text must give the same Uuid.
TEST(Uuid, StableFromTextIsTheTwoHashesOfItsBytes) {
    const struct {
        const char* text;
        const char* uuid;
    } cases[] = {
        {"", "CBF29CE4-8422-2325-9E37-79B97F4A7C15"}, // the two starting values
        {"abc", "E71FA219-0541-574B-FCFD-F050667E85AF"},
        // Bytes above 0x7F are added as unsigned values.
        {"codex:rollout-\xC3\xA9", "6A0F4165-86E5-0202-D02D-F511E507C7AC"},
        {"claude:not-a-uuid", "1828A846-A67C-7112-ED3E-DDC7BD458ED4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Uuid::stable(c.text).string(), c.uuid) << c.text;
        EXPECT_EQ(Uuid::stable(c.text), Uuid::stable(std::string(c.text))) << c.text;
    }
}

} // namespace
} // namespace zelto
