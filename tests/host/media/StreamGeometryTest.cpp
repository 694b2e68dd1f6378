/*
 * Checks the stream geometry helpers against tables of inputs and expected results: encodedSize
 * turns points times scale into an even pixel size, capped on its longest side and at least 2,
 * captureInterval turns a rate into a period clamped to 1 to 120 frames a second, and describeRect
 * prints a rectangle in nested braces.
 */
#include "host/media/StreamGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelto {
namespace {

struct SizeCase {
    const char* what;
    double pointsWide, pointsHigh, scale;
    std::int64_t maxDimension;
    PixelSize expected;
};

TEST(EncodedSize, FollowsTheLimitEvenAndAtLeastTwo) {
    // Example: 1440 x 900 at scale 2 is 2880 x 1800, and the limit 1920 scales both sides by
    // 1920/2880, giving 1920 x 1200.
    const SizeCase cases[] = {
        {"2x window scaled by 1920/2880", 1440, 900, 2.0, 1920, {1920, 1200}},
        {"odd width rounds down to even", 1279, 720, 1.0, 4096, {1278, 720}},
        {"width 1 becomes 2", 1, 720, 1.0, 4096, {2, 720}},
        {"width 0 becomes 2", 0, 720, 1.0, 4096, {2, 720}},
        {"limit equal to the longest side leaves it unscaled", 1920, 1080, 1.0, 1920, {1920, 1080}},
        {"limit above the longest side leaves it unscaled", 1921, 1081, 1.0, 10000, {1920, 1080}},
        {"1080p limited to 1280", 1920, 1080, 1.0, 1280, {1280, 720}},
        {"portrait limited by its height", 900, 1600, 1.0, 800, {450, 800}},
        {"limit 0 collapses to the 2 x 2 minimum", 1920, 1080, 1.0, 0, {2, 2}},
        {"fractional points truncate before scaling", 100.9, 50.9, 1.0, 4096, {100, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encodedSize(c.pointsWide, c.pointsHigh, c.scale, c.maxDimension), c.expected);
    }
}

// A NaN width falls to the minimum 2, and 1e300 on both sides stops at the limit.
TEST(EncodedSize, NonNumericOrHugeSizesStayInRange) {
    const auto nan = encodedSize(std::nan(""), 100, 1.0, 1920);
    EXPECT_EQ(nan.width, 2);
    const auto huge = encodedSize(1e300, 1e300, 1.0, 1920);
    EXPECT_EQ(huge, (PixelSize{1920, 1920}));
}

TEST(CaptureInterval, IsOneOverTheRateBetweenOneAnd120PerSecond) {
    using std::chrono::nanoseconds;
    // 30 a second gives 1e9/30, truncated to 33,333,333 ns; rates of 1 or less give a whole
    // second, and rates over 120 give 120's period.
    const std::pair<std::int64_t, nanoseconds> cases[] = {
        {0, nanoseconds(1'000'000'000)}, {-5, nanoseconds(1'000'000'000)},
        {1, nanoseconds(1'000'000'000)}, {30, nanoseconds(33'333'333)},
        {60, nanoseconds(16'666'666)},   {120, nanoseconds(8'333'333)},
        {240, nanoseconds(8'333'333)},   {INT64_MAX, nanoseconds(8'333'333)},
    };
    for (const auto& [fps, interval] : cases) {
        SCOPED_TRACE(fps);
        EXPECT_EQ(captureInterval(fps), interval);
    }
}

TEST(DescribeRect, UsesTheNestedBraceForm) {
    EXPECT_EQ(describeRect(Rect{0, 0, 1920, 1080}), "{{0, 0}, {1920, 1080}}");
    // Whole values print with no decimal point, and fractions keep their digits.
    EXPECT_EQ(describeRect(Rect{-10.5, 20, 300, 200}), "{{-10.5, 20}, {300, 200}}");
}

} // namespace
} // namespace zelto
