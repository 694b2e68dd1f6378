// The read buffer's size policy, as sequences of reads: it grows while reads fill it, keeps its
// size through bursts and short pauses, and shrinks only after a run of small reads between frames.
#include "host/runtime/ReadBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zelto {
namespace {

// Every expected size below is kSmall times a power of two, or kMax.
constexpr std::size_t kSmall = ReadBuffer::kInitialSize;
constexpr std::size_t kMax = ReadBuffer::kMaxSize;

// One call to afterRead; midFrame is passed as its second argument.
struct Read {
    std::size_t length; // 0 stands for "the whole buffer"
    bool midFrame;
};

// Each case replays its reads on a freshly allocated buffer. Traced: fills double kSmall to 2, 4,
// then 8 × kSmall; after three fills, seven small reads keep 8 × kSmall and the eighth returns it
// to kSmall. Small mid-frame reads never shrink it, yet they count toward the run, since one small
// read between frames after eight of them shrinks at once. A read of kSmall bytes is not small and
// restarts the run.
TEST(ReadBufferTest, SizeFollowsTheFlow) {
    const Read fill{0, true};
    const Read small{100, false};
    const Read smallMidFrame{100, true};
    const Read medium{kSmall, false};
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {"starts small", {}, kSmall},
        {"one full read doubles it", {fill}, 2 * kSmall},
        {"full reads double it up to the maximum", std::vector<Read>(20, fill), kMax},
        {"a partial read keeps the size", {fill, fill, {5000, true}}, 4 * kSmall},
        {"a few small reads keep the size",
         {fill, fill, fill, small, small, small, small, small, small, small},
         8 * kSmall},
        {"a run of small reads between frames gives it back",
         {fill, fill, fill, small, small, small, small, small, small, small, small},
         kSmall},
        {"never in the middle of a frame",
         {fill, fill, fill, smallMidFrame, smallMidFrame, smallMidFrame, smallMidFrame,
          smallMidFrame, smallMidFrame, smallMidFrame, smallMidFrame, smallMidFrame},
         8 * kSmall},
        {"but once the frame is whole after the run",
         {fill, fill, fill, smallMidFrame, smallMidFrame, smallMidFrame, smallMidFrame,
          smallMidFrame, smallMidFrame, smallMidFrame, smallMidFrame, small},
         kSmall},
        {"a read of the first size breaks the run",
         {fill, fill, small, small, small, small, small, small, small, medium, small},
         4 * kSmall},
    };
    for (const auto& c : cases) {
        ReadBuffer buffer;
        buffer.allocate();
        for (const auto& r : c.reads) {
            // A fill takes the current size, so it always fills whatever earlier reads grew the
            // buffer to.
            const std::size_t length = r.length == 0 ? buffer.size() : r.length;
            // Stops the case if a listed length would overrun the buffer, so afterRead only sees
            // lengths that fit.
            ASSERT_LE(length, buffer.size()) << c.name;
            buffer.afterRead(length, r.midFrame);
        }
        EXPECT_EQ(buffer.size(), c.expected) << c.name;
    }
}

// Before allocate there is no storage: size 0 and a null pointer. After it all kSmall bytes are
// writable, and a second allocate after a growth keeps 2 × kSmall instead of resetting.
TEST(ReadBufferTest, HoldsNothingUntilAllocatedThenItsFirstSize) {
    ReadBuffer buffer;
    EXPECT_FALSE(buffer.allocated());
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
    buffer.allocate();
    ASSERT_TRUE(buffer.allocated());
    EXPECT_EQ(buffer.size(), kSmall);
    std::memset(buffer.data(), 0xA5, buffer.size());
    // A second allocate keeps what it has.
    buffer.afterRead(buffer.size(), true);
    buffer.allocate();
    EXPECT_EQ(buffer.size(), 2 * kSmall);
}

// Writing every byte after each of ten doubling reads, and again after the shrink, catches a
// size() that runs ahead of the storage.
TEST(ReadBufferTest, EveryByteOfTheBufferCanBeWrittenAfterEachResize) {
    // Under AddressSanitizer a buffer smaller than size() fails here.
    ReadBuffer buffer;
    buffer.allocate();
    for (int i = 0; i < 10; ++i) {
        std::memset(buffer.data(), 0xA5, buffer.size());
        buffer.afterRead(buffer.size(), false);
    }
    EXPECT_EQ(buffer.size(), kMax);
    // kShrinkAfter one-byte reads between frames give back everything, from kMax down to kSmall.
    for (int i = 0; i < ReadBuffer::kShrinkAfter; ++i)
        buffer.afterRead(1, false);
    std::memset(buffer.data(), 0x5A, buffer.size());
    EXPECT_EQ(buffer.size(), kSmall);
}

} // namespace
} // namespace zelto
