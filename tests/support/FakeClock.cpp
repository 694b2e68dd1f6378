#include "tests/support/FakeClock.h"

namespace zelto::test {

// 2024-01-01 00:00:00 UTC on the wall; an arbitrary, far-from-zero point on the monotonic clock.
FakeClock::FakeClock()
    : monotonic_(std::chrono::hours(1000)), wall_(std::chrono::seconds(1704067200)) {}

Clock::MonotonicTime FakeClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

Clock::WallTime FakeClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    monotonic_ += by;
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
}

void FakeClock::setWall(WallTime to) {
    std::lock_guard lock(mutex_);
    wall_ = to;
}

} // namespace zelto::test
