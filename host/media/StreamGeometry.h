#pragma once
// The sizes and timings a stream derives from its request: the encoded pixel size (scaled so the
// longest side fits the client's limit, even, at least 2 × 2) and the capture interval.
//
// Threads: pure functions; any thread.
#include <chrono>
#include <cstdint>
#include <string>

#include "kit/base/Rect.h"

namespace zelto {

struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// `pointsWide` × `pointsHigh` at `scale` pixels per point, limited to `maxDimension` on the
// longest side.
PixelSize encodedSize(double pointsWide, double pointsHigh, double scale,
                      std::int64_t maxDimension);

// Faster than this the screen is not sampled.
inline constexpr std::int64_t kMaxCaptureFPS = 120;

// 1 / max(maxFPS, 1) seconds, never shorter than 1/120 s.
std::chrono::nanoseconds captureInterval(std::int64_t maxFPS);

// "{{x, y}, {width, height}}" for log lines.
std::string describeRect(const Rect& rect);

} // namespace zelto
