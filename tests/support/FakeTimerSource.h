#pragma once
// A TimerSource whose time moves only when the test advances it. Work falls due in time order and
// runs on its own queue; advance() waits for each piece before it moves on, so when it returns
// everything due by then has run (work those runs post with plain `async` may still be queued).
#include <chrono>
#include <mutex>
#include <vector>

#include "host/base/TimerSource.h"

namespace zelto::test {

class FakeTimerSource final : public TimerSource {
public:
    FakeTimerSource();

    Clock::MonotonicTime now() const override;
    QueueTimer after(SerialQueue& queue, SerialQueue::Duration delay,
                     std::function<void()> work) override;
    QueueTimer repeating(SerialQueue& queue, SerialQueue::Duration firstDelay,
                         SerialQueue::Duration interval, std::function<void()> work) override;

    // Moves time forward by `by`, running on its queue every piece of work that falls due, at its
    // own time. The queues must still exist (a session cancels its timers when it goes).
    void advance(std::chrono::nanoseconds by);
    // Waits until every queue that has live timers here has run what was posted to it so far
    // (and what that posted in turn, a few levels deep).
    void drain();
    // Pieces of work scheduled and neither run (one-shot) nor cancelled.
    std::size_t pending() const;
    // Of those, the one-shot pieces due exactly `fromNow` after the current time: how a test sees
    // that work posted to a queue with no timers yet (which drain() cannot wait for) has set its
    // timer.
    std::size_t pendingIn(std::chrono::nanoseconds fromNow) const;

private:
    struct Entry {
        Clock::MonotonicTime due;
        SerialQueue::Duration interval{};
        bool repeats = false;
        SerialQueue* queue = nullptr;
        std::shared_ptr<std::function<void()>> work;
        QueueTimer handle;
        std::uint64_t order = 0;
    };
    QueueTimer add(SerialQueue& queue, SerialQueue::Duration first, SerialQueue::Duration interval,
                   bool repeats, std::function<void()> work);

    mutable std::mutex mutex_;
    Clock::MonotonicTime now_;
    std::vector<Entry> entries_;
    std::uint64_t nextOrder_ = 0;
};

} // namespace zelto::test
