// The connection's estimate of its link, as exact vectors: the rate learnt from its samples, the
// bounds drawn from the rate, and the room each write is given.
#include "host/runtime/LinkEstimate.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

using Reading = LinkEstimate::Reading;
using Room = LinkEstimate::Room;

// Samples taken `spanMicros` apart while `bytesPerSecond` were acknowledged, the host holding
// bytes back (`waiting`) or not.
struct SampledLink {
    std::int64_t now = 1'000'000;
    std::int64_t delivered = 0;

    Reading step(std::int64_t bytesPerSecond, bool waiting, std::int64_t spanMicros = 50'000) {
        now += spanMicros;
        delivered += bytesPerSecond * spanMicros / 1'000'000;
        return {.atMicros = now, .deliveredBytes = delivered, .waiting = waiting};
    }
};

LinkEstimate learnt(std::int64_t bytesPerSecond) {
    LinkEstimate estimate;
    SampledLink link;
    estimate.sample(link.step(0, true));
    estimate.sample(link.step(bytesPerSecond, true, LinkEstimate::kLongestSampleMicros));
    return estimate;
}

TEST(LinkEstimate, TheBoundsAreTimesOfTheLinkWithinTheirLimits) {
    struct Case {
        const char* what;
        std::int64_t bytesPerSecond;
        std::int64_t window;
        std::int64_t kernelUnsent;
        std::int64_t kernelHeld; // with a round trip of 10 ms
    } const cases[] = {
        {"not yet measured: where each starts", 0, LinkEstimate::kStartWindowBytes,
         LinkEstimate::kKernelStartBytes, LinkEstimate::kNoBound},
        {"300 kbit/s: the floors", 37'500, LinkEstimate::kFloorBytes,
         LinkEstimate::kKernelFloorBytes, LinkEstimate::kFlightFloorBytes},
        {"1 Mbit/s: a tenth of a second queued", 125'000, 12'500, LinkEstimate::kKernelFloorBytes,
         LinkEstimate::kFlightFloorBytes},
        {"2 Mbit/s", 250'000, 25'000, 5'000, 15'000},
        {"10 Mbit/s", 1'250'000, 125'000, 25'000, 75'000},
        {"100 Mbit/s", 12'500'000, 1'250'000, 250'000, 750'000},
        {"loopback: the ceilings", 3'000'000'000, LinkEstimate::kCeilingBytes,
         LinkEstimate::kKernelCeilingBytes, 180'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto estimate = c.bytesPerSecond == 0 ? LinkEstimate{} : learnt(c.bytesPerSecond);
        EXPECT_EQ(estimate.drainRate(), static_cast<double>(c.bytesPerSecond));
        EXPECT_EQ(estimate.window(), c.window);
        EXPECT_EQ(estimate.kernelUnsent(), c.kernelUnsent);
        EXPECT_EQ(estimate.kernelHeld(10'000), c.kernelHeld);
    }
}

// While the host held bytes back the sample is the link's: lower ones move the estimate halfway,
// higher ones a quarter of the way. A sample in which the sender ran dry can only raise it.
TEST(LinkEstimate, SamplesWhileBytesWaitedSetTheRateAndOthersOnlyRaiseIt) {
    LinkEstimate estimate;
    SampledLink link;
    EXPECT_FALSE(estimate.sample(link.step(0, true))) << "the first reading starts a sample";
    ASSERT_TRUE(estimate.sample(link.step(1'250'000, true)));
    EXPECT_EQ(estimate.drainRate(), 1'250'000);
    ASSERT_TRUE(estimate.sample(link.step(625'000, true)));
    EXPECT_EQ(estimate.drainRate(), 937'500);
    ASSERT_TRUE(estimate.sample(link.step(1'250'000, true)));
    EXPECT_EQ(estimate.drainRate(), 1'015'625);

    // Ran dry in the middle of the next sample: what it shows is the sender's rate.
    EXPECT_FALSE(estimate.sample(link.step(100'000, false, 20'000)));
    ASSERT_TRUE(estimate.sample(link.step(100'000, true, 480'000)));
    EXPECT_EQ(estimate.drainRate(), 1'015'625);
    // Dry but faster: the link is at least that fast.
    estimate.sample(link.step(0, false, 0));
    ASSERT_TRUE(estimate.sample(link.step(2'000'000, false)));
    EXPECT_EQ(estimate.drainRate(), 2'000'000);
}

// A rate falling from 10 to 1 Mbit/s is followed within a few samples, each as long as 24 KiB
// take at the rate learnt before it (readings every 50 ms: 50, 50, 100 and 100 ms), not seconds:
// under twice the new rate after four.
TEST(LinkEstimate, ALinkThatSlowsIsFollowedWithinAFewSamples) {
    auto estimate = learnt(1'250'000);
    SampledLink link{.now = 2'000'000};
    estimate.sample(link.step(0, true, 0));
    int samples = 0;
    while (estimate.drainRate() >= 2 * 125'000 && samples < 20)
        samples += estimate.sample(link.step(125'000, true)) ? 1 : 0;
    EXPECT_EQ(samples, 4);
    EXPECT_EQ(link.now - 2'000'000, 300'000);
}

// A sample spans 40 ms and holds 24 KiB, or spans 250 ms: on a slow link a few packets more or
// less in 40 ms would swing the rate by a third.
TEST(LinkEstimate, ASampleHoldsEnoughBytesOrTime) {
    LinkEstimate estimate;
    estimate.sample({.atMicros = 0, .deliveredBytes = 0, .waiting = true});
    EXPECT_FALSE(estimate.sample({.atMicros = 39'999, .deliveredBytes = 30'000, .waiting = true}));
    EXPECT_FALSE(estimate.sample({.atMicros = 60'000, .deliveredBytes = 24'575, .waiting = true}));
    ASSERT_TRUE(estimate.sample({.atMicros = 96'000, .deliveredBytes = 24'576, .waiting = true}));
    EXPECT_EQ(estimate.drainRate(), 256'000);
    ASSERT_TRUE(
        estimate.sample({.atMicros = 346'000, .deliveredBytes = 24'576 + 5'000, .waiting = true}));
    EXPECT_EQ(estimate.drainRate(), 256'000 + (20'000 - 256'000) / 2);
}

// Once the rate is known (here 256,000 bytes/s: 24 KiB take 96 ms) a sample ends on time alone:
// a burst of acknowledgements 50 ms in does not end it, and it reads the burst spread over the
// whole span.
TEST(LinkEstimate, ASampleDoesNotEndOnABurst) {
    LinkEstimate estimate;
    estimate.sample({.atMicros = 0, .deliveredBytes = 0, .waiting = true});
    ASSERT_TRUE(estimate.sample({.atMicros = 96'000, .deliveredBytes = 24'576, .waiting = true}));
    ASSERT_EQ(estimate.drainRate(), 256'000);
    EXPECT_FALSE(estimate.sample({.atMicros = 146'000, .deliveredBytes = 56'576, .waiting = true}))
        << "32,000 bytes in 50 ms";
    ASSERT_TRUE(estimate.sample({.atMicros = 192'000, .deliveredBytes = 56'576, .waiting = true}));
    EXPECT_EQ(estimate.drainRate(), 256'000 + (32'000 * 1e6 / 96'000 - 256'000) / 4);
}

// 10 Mbit/s with a 10 ms round trip: the kernel may hold 75,000 bytes in all and 25,000 unsent
// (the socket's bound); a quarter of the first free before a write is worth it.
TEST(LinkEstimate, EachWriteGetsTheRoomBothBoundsLeave) {
    const auto estimate = learnt(1'250'000);
    struct Case {
        const char* what;
        std::int64_t unsent;
        std::int64_t inFlight;
        std::int64_t lowat;
        Room room;
    } const cases[] = {
        {"empty: the unsent bound", 0, 0, 25'000, {25'000, 0}},
        {"both bound: the smaller", 10'000, 40'000, 25'000, {15'000, 0}},
        {"in flight leaves less than a quarter", 0, 60'000, 25'000, {0, 3'000}},
        {"in flight at the bound", 0, 75'000, 25'000, {0, 15'000}},
        {"far over it: the longest wait",
         0,
         200'000,
         25'000,
         {0, LinkEstimate::kLongestRetryMicros}},
        {"unsent at half the socket's bound: it wakes the writer", 12'500, 0, 25'000, {0, 0}},
        {"unsent just under it", 12'499, 0, 25'000, {12'501, 0}},
        {"the socket's bound not set: the learnt one", 0, 0, 0, {25'000, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto room = estimate.room(
            {.unsentBytes = c.unsent, .inFlightBytes = c.inFlight, .minRttMicros = 10'000},
            c.lowat);
        EXPECT_EQ(room.bytes, c.room.bytes);
        EXPECT_EQ(room.retryMicros, c.room.retryMicros);
    }
    // Before the rate is known, only the socket's bound.
    const auto room = LinkEstimate{}.room({.unsentBytes = 1'000, .inFlightBytes = 1'000'000},
                                          LinkEstimate::kKernelStartBytes);
    EXPECT_EQ(room.bytes, LinkEstimate::kKernelStartBytes - 1'000);
}

} // namespace
} // namespace zelto
