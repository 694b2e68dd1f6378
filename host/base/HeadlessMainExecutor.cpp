/*
 * Runs posted work on the thread that calls run, one item at a time in posting order, from a deque
 * that post fills under mutex_; run holds the lock except while an item runs.
 */
#include "host/base/HeadlessMainExecutor.h"

#include <exception>

#include "host/base/Guarded.h"
#include "host/base/Log.h"

namespace zelto {

void HeadlessMainExecutor::post(std::function<void()> work) {
    {
        LockGuard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

bool HeadlessMainExecutor::isMainThread() const {
    LockGuard lock(mutex_);
    // False for every thread until run has recorded the main thread's id.
    return mainThread_ == std::this_thread::get_id();
}

void HeadlessMainExecutor::run() {
    UniqueLock lock(mutex_);
    mainThread_ = std::this_thread::get_id();
    for (;;) {
        wake_.wait(lock, [&]() ZELTO_REQUIRES(mutex_) { return stopRequested_ || !work_.empty(); });
        // The stop request is checked before any work is taken, so items still queued when stop
        // comes are never run.
        if (stopRequested_)
            return;
        auto work = std::move(work_.front());
        work_.pop_front();
        // The lock is let go while work runs, so work may post more or call stop without
        // deadlocking on mutex_.
        lock.unlock();
        try {
            work();
        } catch (const std::exception& e) {
            Log::app.error("uncaught exception on the main thread: %s", e.what());
        } catch (...) {
            Log::app.error("uncaught exception on the main thread: %s", "unknown exception");
        }
        work = nullptr; // captured state is released on the main thread, outside the lock
        lock.lock();
    }
}

void HeadlessMainExecutor::stop() {
    {
        LockGuard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
}

} // namespace zelto
