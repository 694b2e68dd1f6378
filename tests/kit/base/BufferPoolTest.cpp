#include "kit/base/BufferPool.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelto {
namespace {

constexpr std::size_t kLarge = BufferPool::kMinCapacity;

// A buffer of `size` bytes of `fill`, its capacity exactly its size.
Bytes filled(std::size_t size, std::uint8_t fill) {
    Bytes b(size, fill);
    b.shrink_to_fit();
    return b;
}

TEST(BufferPool, ATakenBufferIsAKeptOneAsItWasNotZeroFilled) {
    BufferPool pool(1 << 20);
    Bytes given = filled(kLarge + 100, 0xEE);
    const std::uint8_t* start = given.data();
    pool.give(std::move(given));
    EXPECT_EQ(pool.keptBytes(), kLarge + 100);

    // Shrinking touches nothing; the old bytes are still there for the new owner to overwrite.
    Bytes taken = pool.take(kLarge);
    EXPECT_EQ(taken.data(), start);
    EXPECT_EQ(taken.size(), kLarge);
    EXPECT_EQ(taken, Bytes(kLarge, 0xEE));
    EXPECT_EQ(pool.keptBytes(), 0u);

    // Grown back within its capacity, only the bytes beyond its last size are zero.
    pool.give(std::move(taken));
    Bytes regrown = pool.take(kLarge + 100);
    EXPECT_EQ(regrown.data(), start);
    EXPECT_EQ(regrown[kLarge - 1], 0xEE);
    EXPECT_EQ(regrown[kLarge], 0);

    // With nothing kept, a new buffer.
    const Bytes fresh = pool.take(10);
    EXPECT_EQ(fresh, Bytes(10, 0));
}

TEST(BufferPool, TheMostRecentBufferThatHoldsTheSizeIsTaken) {
    BufferPool pool(1 << 20);
    Bytes big = filled(2 * kLarge, 1), older = filled(kLarge, 2), newer = filled(kLarge, 3);
    const std::uint8_t* bigStart = big.data();
    const std::uint8_t* olderStart = older.data();
    const std::uint8_t* newerStart = newer.data();
    pool.give(std::move(big));
    pool.give(std::move(older));
    pool.give(std::move(newer));

    EXPECT_EQ(pool.take(kLarge + 1).data(), bigStart) << "the smaller ones cannot hold it";
    EXPECT_EQ(pool.take(kLarge).data(), newerStart);
    EXPECT_EQ(pool.take(kLarge).data(), olderStart);
    EXPECT_EQ(pool.keptBytes(), 0u);
}

TEST(BufferPool, SmallBuffersAndAnythingPastTheLimitAreFreed) {
    BufferPool pool(3 * kLarge);
    pool.give(filled(kLarge - 1, 1));
    EXPECT_EQ(pool.keptBytes(), 0u);
    pool.give(filled(2 * kLarge, 1));
    pool.give(filled(kLarge + 1, 1)); // would go past the limit
    EXPECT_EQ(pool.keptBytes(), 2 * kLarge);
    pool.give(filled(kLarge, 1)); // fits exactly
    EXPECT_EQ(pool.keptBytes(), 3 * kLarge);
}

TEST(BufferPool, ASharedBufferComesBackWhenItsLastHolderLetsGo) {
    BufferPool pool(1 << 20);
    auto shared = pool.share(filled(kLarge, 7));
    const std::uint8_t* start = shared->data();
    auto other = shared;
    shared.reset();
    EXPECT_EQ(pool.keptBytes(), 0u) << "still held";
    std::thread([held = std::move(other)]() mutable { held.reset(); }).join();
    EXPECT_EQ(pool.keptBytes(), kLarge);
    EXPECT_EQ(pool.take(kLarge).data(), start);
}

} // namespace
} // namespace zelto
