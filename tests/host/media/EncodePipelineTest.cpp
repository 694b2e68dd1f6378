#include "host/media/EncodePipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zelto {
namespace {

using std::chrono::microseconds;

// The capture is put off until its picture, taken `lead` before submission, reaches an encoder
// about to be free; never into the past, never for longer than a second.
TEST(EncodePipelinePacing, TheNextCaptureIsTimedToReachTheEncoderAsItFreesUp) {
    constexpr std::int64_t now = 10'000'000;
    struct Case {
        std::string name;
        EncodePipeline::Pacing pacing;
        microseconds expected;
    };
    const Case cases[] = {
        {"idle encoder: at once", {0, false, 5'000, 12'000}, microseconds{0}},
        {"idle, a picture about to start: after one encode less the lead",
         {0, true, 5'000, 12'000},
         microseconds{7'000}},
        {"encoding for 2 ms of 12: the rest less the lead",
         {now - 2'000, false, 5'000, 12'000},
         microseconds{5'000}},
        {"a picture waiting behind the encode: one encode later",
         {now - 2'000, true, 5'000, 12'000},
         microseconds{17'000}},
        {"the rest is shorter than the lead: at once",
         {now - 9'000, false, 5'000, 12'000},
         microseconds{0}},
        {"an encode overrunning its estimate: at once",
         {now - 30'000, false, 5'000, 12'000},
         microseconds{0}},
        {"nothing learnt yet: at once", {now - 1'000, false, 0, 0}, microseconds{0}},
        {"an absurd estimate: at most a second",
         {now, true, 0, 4'000'000},
         microseconds{1'000'000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodePipeline::captureDelay(c.pacing, now), c.expected) << c.name;
}

} // namespace
} // namespace zelto
