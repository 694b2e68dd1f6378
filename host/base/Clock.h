#pragma once
// The host's sense of time, injectable so timing rules (lockouts, ages) are tested with a fake.
// Monotonic time measures durations and never jumps; wall time stamps records that are stored or
// shown.
//
// Threads: every call from any thread; the shared system clock holds no state.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zelto {

class Clock {
public:
    using MonotonicTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Both may be called from any thread.
    virtual MonotonicTime monotonicNow() const = 0;
    virtual WallTime wallNow() const = 0;

    // The real clocks of the machine; one shared instance.
    static std::shared_ptr<const Clock> system();
};

// The time of day of `when` in the local time zone, as "14:32:05": what a person compares with
// the clock on the screen.
std::string localClockText(std::chrono::system_clock::time_point when);

// Microseconds on CLOCK_MONOTONIC: the time base of capture timestamps. Any thread.
std::uint64_t monotonicMicros();

} // namespace zelto
