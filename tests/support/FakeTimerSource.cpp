/*
 * Keeps every timer as an entry holding its due time, queue, shared work and cancel handle, all
 * under one mutex with the fake current time. advance() repeatedly picks the earliest live entry
 * within the target, moves the time to it, reschedules or drops it, and runs its work
 * synchronously on its queue with the lock released. drain(), pending() and pendingIn() only read
 * the entry list.
 */
#include "tests/support/FakeTimerSource.h"

#include <algorithm>

namespace zelto::test {

// Far from zero, as the machine's uptime is: a "last time" of zero lies long in the past.
FakeTimerSource::FakeTimerSource() : now_(std::chrono::hours(1000)) {}

Clock::MonotonicTime FakeTimerSource::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

QueueTimer FakeTimerSource::after(SerialQueue& queue, SerialQueue::Duration delay,
                                  std::function<void()> work) {
    return add(queue, delay, {}, false, std::move(work));
}

QueueTimer FakeTimerSource::repeating(SerialQueue& queue, SerialQueue::Duration firstDelay,
                                      SerialQueue::Duration interval, std::function<void()> work) {
    return add(queue, firstDelay, interval, true, std::move(work));
}

QueueTimer FakeTimerSource::add(SerialQueue& queue, SerialQueue::Duration first,
                                SerialQueue::Duration interval, bool repeats,
                                std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // order breaks ties between entries due at the same time; the handle is created unbound and
    // also returned, so a cancel through the caller's copy shows in every isCancelled check here.
    Entry entry{now_ + first,
                interval,
                repeats,
                &queue,
                std::make_shared<std::function<void()>>(std::move(work)),
                QueueTimer::unbound(),
                nextOrder_++};
    auto handle = entry.handle;
    entries_.push_back(std::move(entry));
    return handle;
}

void FakeTimerSource::advance(std::chrono::nanoseconds by) {
    std::unique_lock lock(mutex_);
    const auto target = now_ + by;
    for (;;) {
        // Pruned on each pass, so a timer cancelled by work that just ran is never picked.
        std::erase_if(entries_, [](const Entry& e) { return e.handle.isCancelled(); });
        auto next =
            std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                // Equal due times run in scheduling order; a repeating entry gets a fresh order
                // when it fires, so it runs after others due at its next time.
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
        if (next == entries_.end() || next->due > target)
            break;
        // Time steps to each entry's due time before its work runs, so now() inside the work reads
        // that time, not the target.
        now_ = next->due;
        auto work = next->work;
        auto handle = next->handle;
        auto* queue = next->queue;
        if (next->repeats) {
            // Example: first delay 10ms, interval 5ms, advance(22ms) runs the work at 10, 15 and
            // 20ms and leaves it due at 25ms.
            next->due += next->interval;
            next->order = nextOrder_++;
        } else {
            entries_.erase(next);
        }
        // The lock is dropped so the work may add or cancel timers or read now() without
        // deadlocking; sync waits until the work has finished.
        lock.unlock();
        queue->sync([&] {
            // Checked again on the queue, since the timer may be cancelled between the unlock and
            // the work's turn.
            if (!handle.isCancelled())
                (*work)();
        });
        lock.lock();
    }
    now_ = target;
}

void FakeTimerSource::drain() {
    // Four rounds reach work posted by work posted earlier; queues are collected under the lock
    // and synced outside it, so their work may call back into this object.
    for (int round = 0; round < 4; ++round) {
        std::vector<SerialQueue*> queues;
        {
            std::lock_guard lock(mutex_);
            for (const auto& e : entries_)
                if (!e.handle.isCancelled() &&
                    std::find(queues.begin(), queues.end(), e.queue) == queues.end())
                    queues.push_back(e.queue);
        }
        for (auto* queue : queues)
            queue->sync([] {});
    }
}

std::size_t FakeTimerSource::pending() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const Entry& e) { return !e.handle.isCancelled(); }));
}

std::size_t FakeTimerSource::pendingIn(std::chrono::nanoseconds fromNow) const {
    std::lock_guard lock(mutex_);
    const auto due = now_ + fromNow;
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            // Repeating entries never count and the due time must match exactly: with now at
            // 1000h, pendingIn(5s) counts only one-shot entries due at 1000h plus 5s.
            return !e.repeats && e.due == due && !e.handle.isCancelled();
        }));
}

} // namespace zelto::test
