#pragma once
// A clock that moves only when a test moves it. Monotonic and wall time start at fixed points and
// advance together; the wall clock can also jump on its own, as a user or NTP would make it.
#include <mutex>

#include "host/base/Clock.h"

namespace zelto::test {

class FakeClock final : public Clock {
public:
    FakeClock();

    MonotonicTime monotonicNow() const override;
    WallTime wallNow() const override;

    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds by);
    // Sets the wall clock alone (forward or backward); monotonic time stays.
    void setWall(WallTime to);

private:
    mutable std::mutex mutex_;
    MonotonicTime monotonic_;
    WallTime wall_;
};

} // namespace zelto::test
