#pragma once
// Where a service's sense of "now" and its delayed work on its queue come from, so timing rules
// that live in timers (settle checks, debounces, throttles) are tested with a clock the test
// moves. `system()` is the machine's steady clock and the queue's own timers.
//
// Threads: every call may be made from any thread; the work runs on the queue it was given.
#include <functional>
#include <memory>

#include "host/base/Clock.h"
#include "host/base/SerialQueue.h"

namespace zelto {

class TimerSource {
public:
    virtual ~TimerSource() = default;

    virtual Clock::MonotonicTime now() const = 0;
    // As SerialQueue::after and SerialQueue::repeating, timed by this source.
    virtual QueueTimer after(SerialQueue& queue, SerialQueue::Duration delay,
                             std::function<void()> work) = 0;
    virtual QueueTimer repeating(SerialQueue& queue, SerialQueue::Duration firstDelay,
                                 SerialQueue::Duration interval, std::function<void()> work) = 0;

    // The steady clock and real queue timers; one shared instance.
    static std::shared_ptr<TimerSource> system();
};

} // namespace zelto
