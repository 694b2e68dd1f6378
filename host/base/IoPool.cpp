#include "host/base/IoPool.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <pthread.h>

#include "host/base/Guarded.h"
#include "host/base/Log.h"
#include "host/base/UsableCores.h"

namespace zelto {

namespace {
thread_local PoolLane* tLane = nullptr;

// As many lanes as cores this process may run on, at least two: a host pinned to a few cores
// (taskset, a container's CPU set) would gain nothing from a thread for each core of the machine.
unsigned laneCount() {
    return std::max(2u, usableCores());
}

} // namespace

PoolLane* currentPoolLane() {
    return tLane;
}

IoPool& IoPool::shared() {
    static IoPool* pool = [] {
        // Pool threads keep OpenSSL thread state; they must be gone before OpenSSL's own exit
        // clean-up, so OpenSSL registers it first (exit handlers run in reverse).
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        auto* made = new IoPool();
        std::atexit([] { shared().shutdown(); });
        return made;
    }();
    return *pool;
}

IoPool::Lane& IoPool::join() {
    LockGuard lock(mutex_);
    Lane* best = lanes_.front().get();
    for (const auto& lane : lanes_)
        if (lane->queues < best->queues)
            best = lane.get();
    ++best->queues;
    return *best;
}

void IoPool::leave(Lane& lane) {
    LockGuard lock(mutex_);
    --lane.queues;
}

IoPool::IoPool() {
    const unsigned count = laneCount();
    running_ = count;
    for (unsigned i = 0; i < count; ++i)
        lanes_.push_back(std::make_unique<Lane>());
    for (auto& lane : lanes_)
        lane->thread = std::thread([this, lane = lane.get()] { threadMain(*lane); });
}

void IoPool::threadMain(Lane& lane) {
    tLane = &lane;
    pthread_setname_np(pthread_self(), "zelto.io");
    for (;;) {
        try {
            lane.context.run();
            break;
        } catch (const std::exception& e) {
            Log::app.error("uncaught exception on the I/O pool: %s", e.what());
        } catch (...) {
            Log::app.error("uncaught exception on the I/O pool: unknown exception");
        }
    }
    // The thread's OpenSSL state (its random generators) is let go here, while OpenSSL is still
    // whole, rather than left to the thread's exit.
    OPENSSL_thread_stop();
    LockGuard lock(mutex_);
    if (--running_ == 0)
        allDone_.notify_all();
}

void IoPool::shutdown() {
    shuttingDown = true;
    for (auto& lane : lanes_) {
        lane->guard.reset();
        lane->context.stop();
    }
    // Threads that have left the pool are joined, so their thread-local state (OpenSSL's) is gone
    // before the libraries clean up; a pool thread stuck in a wait must not hold the process up,
    // so then they are all let go instead.
    UniqueLock lock(mutex_);
    const bool allDone = allDone_.wait_for(
        lock, std::chrono::seconds(2), [this]() ZELTO_REQUIRES(mutex_) { return running_ == 0; });
    lock.unlock();
    for (auto& lane : lanes_) {
        if (allDone && !tLane)
            lane->thread.join();
        else
            lane->thread.detach();
    }
}

} // namespace zelto
