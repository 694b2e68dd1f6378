#pragma once
// A mutex, its locks and a condition variable that clang's thread-safety analysis understands, and
// the annotations that say which lock guards which field.
//
// Every field more than one thread touches is marked with the lock that guards it
// (`ZELTO_GUARDED_BY(mutex_)`); a function that expects the lock already held says so
// (`ZELTO_REQUIRES(mutex_)`). clang (`-Wthread-safety`, on in every clang build, an error where
// warnings are) then refuses a read or write of the field without the lock. The standard library's
// std::mutex carries no such attributes, so the annotated classes hold these instead. gcc does not
// check: there the macros expand to nothing and the types are thin wrappers of std::mutex.
//
// The analysis follows one function at a time: a lambda is a function of its own, so a lambda
// that touches a guarded field while its caller holds the lock says so itself
// (`[&]() ZELTO_REQUIRES(mutex_) { ... }`), or the work is written as a loop in the function.
//
// Threads: a Mutex, a lock and a CondVar are used from any thread, as their std counterparts; a
// lock object belongs to the thread that made it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define ZELTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELTO_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (the analysis' "capability").
#define ZELTO_CAPABILITY(name) ZELTO_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (a scoped guard).
#define ZELTO_SCOPED_CAPABILITY ZELTO_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define ZELTO_GUARDED_BY(lock) ZELTO_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read or written only with the lock held.
#define ZELTO_PT_GUARDED_BY(lock) ZELTO_THREAD_ANNOTATION(pt_guarded_by(lock))
// Locks taken in this order only.
#define ZELTO_ACQUIRED_BEFORE(...) ZELTO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZELTO_ACQUIRED_AFTER(...) ZELTO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called with the lock held, which it leaves held.
#define ZELTO_REQUIRES(...) ZELTO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock (and returns with it held) or lets it go.
#define ZELTO_ACQUIRE(...) ZELTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZELTO_RELEASE(...) ZELTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZELTO_TRY_ACQUIRE(...) ZELTO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that takes the lock itself, so must not be called with it held.
#define ZELTO_EXCLUDES(...) ZELTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns the lock named.
#define ZELTO_RETURN_CAPABILITY(lock) ZELTO_THREAD_ANNOTATION(lock_returned(lock))
// A function the analysis cannot follow (it says why in a comment).
#define ZELTO_NO_THREAD_SAFETY_ANALYSIS ZELTO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zelto {

class CondVar;

class ZELTO_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ZELTO_ACQUIRE() { mutex_.lock(); }
    void unlock() ZELTO_RELEASE() { mutex_.unlock(); }
    bool try_lock() ZELTO_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds the lock from its making to the end of its scope.
class ZELTO_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& mutex) ZELTO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~LockGuard() ZELTO_RELEASE() { mutex_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& mutex_;
};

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
