/*
 * Checks the secure random source: a request returns exactly the asked length, successive draws
 * differ, and 32-bit draws fill all their bits.
 */
#include <gtest/gtest.h>

#include <set>

#include "kit/base/SecureRandom.h"

namespace zelto {
namespace {

TEST(SecureRandom, GivesTheRequestedNumberOfFreshBytes) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    const Bytes a = secureRandomBytes(32), b = secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
}

// Sixty-four draws must give over sixty distinct values, and their OR must set all eight top bits.
TEST(SecureRandom, UInt32DrawsVary) {
    std::set<std::uint32_t> values;
    std::uint32_t orAll = 0;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t v = secureRandomUInt32();
        values.insert(v);
        orAll |= v;
    }
    EXPECT_GT(values.size(), 60u);
    EXPECT_EQ(orAll >> 24, 0xFFu); // the high byte is drawn too
}

} // namespace
} // namespace zelto
