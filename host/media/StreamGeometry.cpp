/*
 * Derives a stream's encoded pixel size and capture interval from its request, and formats
 * rectangles for log lines; each function is pure and stands alone.
 */
#include "host/media/StreamGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelto {

namespace {

// Truncates toward zero, keeping far-out and non-numeric values inside the integer range.
std::int64_t truncated(double value) {
    // NaN fails this comparison as well, so NaN and anything at or below -1e12 become 0 instead of
    // reaching an undefined cast.
    if (!(value > -1e12))
        return 0;
    return static_cast<std::int64_t>(std::min(value, 1e12));
}

} // namespace

PixelSize encodedSize(double pointsWide, double pointsHigh, double scale,
                      std::int64_t maxDimension) {
    std::int64_t w = std::max<std::int64_t>(truncated(pointsWide * scale), 2);
    std::int64_t h = std::max<std::int64_t>(truncated(pointsHigh * scale), 2);
    const std::int64_t longest = std::max(w, h);
    // Example: 3000 × 1500 with a limit of 1920 gives a factor of 0.64, so 1920 × 960.
    if (maxDimension < longest) {
        const double factor = static_cast<double>(maxDimension) / static_cast<double>(longest);
        w = truncated(static_cast<double>(w) * factor);
        h = truncated(static_cast<double>(h) * factor);
    }
    // An odd side loses one pixel (1281 becomes 1280), and 1 becomes 0 and is then raised back to
    // 2.
    w = std::max<std::int64_t>(w - w % 2, 2);
    h = std::max<std::int64_t>(h - h % 2, 2);
    return {w, h};
}

std::chrono::nanoseconds captureInterval(std::int64_t maxFPS) {
    // Zero or a negative rate gives one frame a second; 240 is cut to 120, which gives 8,333,333
    // ns.
    const auto fps = std::clamp<std::int64_t>(maxFPS, 1, kMaxCaptureFPS);
    return std::chrono::nanoseconds(1'000'000'000 / fps);
}

std::string describeRect(const Rect& rect) {
    char text[160];
    std::snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", rect.x, rect.y, rect.width,
                  rect.height);
    return text;
}

} // namespace zelto
