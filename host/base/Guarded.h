#pragma once
// The waiting half of the annotated locks: a lock that may let go and take again, and a condition
// variable that waits with it, both understood by clang's thread-safety analysis. The Mutex, its
// scoped LockGuard and the annotations (ZELTO_GUARDED_BY, ZELTO_REQUIRES, ...) come from
// kit/base/Mutex.h, included here, so host/ includes this one header for all of them.
//
// Threads: a lock and a CondVar are used from any thread, as their std counterparts; a lock object
// belongs to the thread that made it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "kit/base/Mutex.h"

namespace zelto {

// Holds the lock from its making to the end of its scope, but may let it go and take it again in
// between, and a CondVar waits with it.
class ZELTO_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ZELTO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~UniqueLock() ZELTO_RELEASE() {
        if (owns_)
            mutex_.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ZELTO_ACQUIRE() {
        mutex_.lock();
        owns_ = true;
    }
    void unlock() ZELTO_RELEASE() {
        owns_ = false;
        mutex_.unlock();
    }

private:
    friend class CondVar;
    Mutex& mutex_;
    bool owns_ = true;
};

// A condition variable that waits with a UniqueLock: the lock is let go while waiting and held
// again when a wait returns, as with std::condition_variable. A predicate is called with the lock
// held; one that reads guarded fields says so (`[&]() ZELTO_REQUIRES(mutex_) { ... }`).
class CondVar {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    // The analysis sees the lock held across each wait (it is, on return).
    void wait(UniqueLock& lock) {
        std::unique_lock<std::mutex> held(lock.mutex_.mutex_, std::adopt_lock);
        cv_.wait(held);
        held.release();
    }
    template <class Predicate>
    void wait(UniqueLock& lock, Predicate ready) ZELTO_NO_THREAD_SAFETY_ANALYSIS {
        while (!ready())
            wait(lock);
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(UniqueLock& lock,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> held(lock.mutex_.mutex_, std::adopt_lock);
        auto status = cv_.wait_until(held, deadline);
        held.release();
        return status;
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate ready) ZELTO_NO_THREAD_SAFETY_ANALYSIS {
        while (!ready())
            if (wait_until(lock, deadline) == std::cv_status::timeout)
                return ready();
        return true;
    }
    template <class Rep, class Period>
    std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
        return wait_until(lock, std::chrono::steady_clock::now() + timeout);
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                  Predicate ready) {
        return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(ready));
    }

private:
    std::condition_variable cv_;
};

} // namespace zelto
