#pragma once
// The annotated mutex and its scoped lock, and the annotations that say which lock guards which
// field, for clang's thread-safety analysis.
//
// Every field more than one thread touches is marked with the lock that guards it
// (`ZELTO_GUARDED_BY(mutex_)`); a function that expects the lock already held says so
// (`ZELTO_REQUIRES(mutex_)`). clang (`-Wthread-safety`, on in every clang build, an error where
// warnings are) then refuses a read or write of the field without the lock. The standard library's
// std::mutex carries no such attributes, so the annotated classes hold these instead. gcc does not
// check: there the macros expand to nothing and the types are thin wrappers of std::mutex.
//
// kit/ starts no thread and waits on none, but a few of its types are shared by the threads of
// whoever uses them (BufferPool), and guard their fields with this Mutex. The waiting half (a lock
// that lets go and takes again, a condition variable) is host/base/Guarded.h's.
//
// The analysis follows one function at a time: a lambda is a function of its own, so a lambda
// that touches a guarded field while its caller holds the lock says so itself
// (`[&]() ZELTO_REQUIRES(mutex_) { ... }`), or the work is written as a loop in the function.
//
// Threads: a Mutex and a LockGuard are used from any thread, as their std counterparts; a lock
// object belongs to the thread that made it.
#include <mutex>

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
// A function that returns only where the lock is held (by this thread, or by whoever called it
// back with the lock taken on its behalf): after it the analysis takes the lock as held.
#define ZELTO_ASSERT_CAPABILITY(lock) ZELTO_THREAD_ANNOTATION(assert_capability(lock))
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
    // host/base/Guarded.h's CondVar waits on the std::mutex within.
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

} // namespace zelto
