/*
 * Supplies the real steady clock and passes timer requests unchanged to the given SerialQueue, as
 * the default TimerSource; its shared instance is built once.
 */
#include "host/base/TimerSource.h"

namespace zelto {

namespace {

class SystemTimerSource final : public TimerSource {
public:
    Clock::MonotonicTime now() const override { return std::chrono::steady_clock::now(); }
    QueueTimer after(SerialQueue& queue, SerialQueue::Duration delay,
                     std::function<void()> work) override {
        return queue.after(delay, std::move(work));
    }
    QueueTimer repeating(SerialQueue& queue, SerialQueue::Duration firstDelay,
                         SerialQueue::Duration interval, std::function<void()> work) override {
        return queue.repeating(firstDelay, interval, std::move(work));
    }
};

} // namespace

std::shared_ptr<TimerSource> TimerSource::system() {
    // Every caller gets the same instance, built on the first call and kept alive by the static
    // for the rest of the process.
    static const auto source = std::make_shared<SystemTimerSource>();
    return source;
}

} // namespace zelto
