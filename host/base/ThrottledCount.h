#pragma once
// A count of one kind of event that is reported at most once per interval: the first event is
// reported at once, the ones after it are counted, and the first event after the interval reports
// how many there were since the last report. A flood then shows in the log as a line a minute with
// its size, not as a line per connection.
//
// Threads: none; used on its owner's queue.
#include <chrono>
#include <cstddef>
#include <optional>

namespace zelto {

class ThrottledCount {
public:
    using Clock = std::chrono::steady_clock;

    ThrottledCount() = default;
    explicit ThrottledCount(Clock::duration interval) : interval_(interval) {}

    // Counts one event at `now`; returns how many to report (this one included) when a report is
    // due.
    std::optional<std::size_t> note(Clock::time_point now) {
        ++count_;
        if (reported_ && now - *reported_ < interval_)
            return std::nullopt;
        reported_ = now;
        const auto count = count_;
        count_ = 0;
        return count;
    }

private:
    Clock::duration interval_ = std::chrono::minutes(1);
    std::optional<Clock::time_point> reported_;
    std::size_t count_ = 0;
};

} // namespace zelto
