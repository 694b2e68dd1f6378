#pragma once
// The thread a capture keeps to tell its owner that a picture may be there: it waits on a socket
// the capture's owner reads (never reading it itself) and on an eventfd through which the owner
// rearms or stops it, and makes the ready call under a lock, so that a call never reaches a
// capture that has let go of its owner. What to wait for and when to tell is the capture's own
// loop (`watch`); this class holds the thread, the eventfd and the ready function.
//
// Threads: start, stop and wake from the owner's side; wait and tell from `watch`.
#include <atomic>
#include <functional>
#include <thread>

#include "host/base/Guarded.h"

namespace zelto {

class ReadyWatcher {
public:
    ReadyWatcher() = default;
    ~ReadyWatcher() { stop(); }
    ReadyWatcher(const ReadyWatcher&) = delete;
    ReadyWatcher& operator=(const ReadyWatcher&) = delete;

    // Keeps `ready` (replacing the one kept) and runs `watch` on a thread of its own unless it
    // runs already; false when no eventfd could be made (then nothing is kept).
    bool start(std::function<void()> ready, const std::function<void()>& watch);
    // Ends the thread, if any, and forgets the ready function: no call comes after it returns.
    void stop();
    bool running() const { return thread_.joinable(); }
    // Wakes `watch` through the eventfd (a rearm), when it runs.
    void wake();

    // For `watch`: waits for a wake, or (when `armed`) also for `socket` to become readable or to
    // hang up. `end`: the thread is to end (stopped, or the wait failed).
    struct Wait {
        bool end = false;
        bool woken = false;
        bool socket = false;
    };
    Wait wait(int socket, bool armed);
    // For `watch`: the ready call, if one is kept.
    void tell();

private:
    std::thread thread_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    Mutex mutex_;
    std::function<void()> ready_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
