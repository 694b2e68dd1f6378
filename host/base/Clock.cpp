/*
 * Backs Clock with the machine's steady and system clocks, and adds a local time-of-day text and a
 * raw CLOCK_MONOTONIC microsecond count.
 */
#include "host/base/Clock.h"

#include <time.h>

#include <ctime>

namespace zelto {

namespace {

class SystemClock final : public Clock {
public:
    MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

} // namespace

std::shared_ptr<const Clock> Clock::system() {
    // Created once on first use, and every call shares that one instance.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::string localClockText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // A time that cannot be converted to local time gives this placeholder of the same width.
    if (!localtime_r(&seconds, &local))
        return "--:--:--";
    char text[16];
    const auto length = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return std::string(text, length);
}

std::uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled and nanoseconds truncated: 2 s plus 1 500 ns gives 2 000 001.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace zelto
