#include "host/runtime/BulkPace.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// A link seen every 50 ms that delivered `bytesPerSecond` while `unsent` bytes waited.
struct SampledLink {
    std::int64_t now = 1'000'000;
    std::int64_t delivered = 0;

    StreamOutputSink::LinkStatus step(std::int64_t bytesPerSecond, std::int64_t unsent) {
        now += 50'000;
        delivered += bytesPerSecond / 20;
        return {.unsentBytes = unsent, .deliveredBytes = delivered, .atMicros = now};
    }
};

TEST(BulkPace, TheWindowIsATenthOfASecondOfTheLinkWithinItsBounds) {
    struct Case {
        const char* what;
        std::int64_t bytesPerSecond;
        std::int64_t window;
        std::int64_t kernel;
    } const cases[] = {
        {"not yet measured", 0, BulkPace::kFloorBytes, BulkPace::kKernelFloorBytes},
        {"2 Mbit/s: the floors", 250'000, BulkPace::kFloorBytes, BulkPace::kKernelFloorBytes},
        {"10 Mbit/s", 1'250'000, 125'000, 25'000},
        {"100 Mbit/s", 12'500'000, 1'250'000, 250'000},
        {"loopback: the ceilings", 3'000'000'000, BulkPace::kCeilingBytes,
         BulkPace::kKernelCeilingBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BulkPace pace;
        SampledLink link;
        for (int i = 0; i < 40; ++i)
            pace.sample(link.step(c.bytesPerSecond, 1'000'000));
        EXPECT_NEAR(static_cast<double>(pace.window()), static_cast<double>(c.window),
                    static_cast<double>(c.window) * 0.01);
        EXPECT_NEAR(static_cast<double>(pace.kernelUnsent()), static_cast<double>(c.kernel),
                    static_cast<double>(c.kernel) * 0.01);
    }
}

TEST(BulkPace, AnIdleLinkOnlyRaisesTheRateAndABusyOneSetsIt) {
    BulkPace pace;
    SampledLink link;
    for (int i = 0; i < 40; ++i)
        pace.sample(link.step(1'250'000, 500'000));
    EXPECT_NEAR(pace.drainRate(), 1'250'000, 12'500);
    // Idle: the sender sent less than the link carries, which says nothing of the link.
    for (int i = 0; i < 40; ++i)
        pace.sample(link.step(100'000, 0));
    EXPECT_NEAR(pace.drainRate(), 1'250'000, 12'500);
    // Busy on a slower link: the rate follows it down.
    for (int i = 0; i < 40; ++i)
        pace.sample(link.step(250'000, 500'000));
    EXPECT_NEAR(pace.drainRate(), 250'000, 2'500);
    // Idle but faster: the link is at least that fast.
    pace.sample(link.step(2'000'000, 0));
    EXPECT_NEAR(pace.drainRate(), 2'000'000, 20'000);
}

} // namespace
} // namespace zelto
