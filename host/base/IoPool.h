#pragma once
// The shared I/O pool behind every pooled SerialQueue, and its lanes. Only SerialQueue.cpp uses it.
//
// Threads: `join`, `leave` and a lane's `handOver` from any thread (the pool's lock guards each
// lane's count of queues and the count of lanes still running, a lane's own lock its inbox);
// everything else of a lane runs on its "zelto.io" thread. `shared` makes the pool at its first
// call, from whichever thread.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "host/base/Guarded.h"

namespace zelto {

class PoolLane;
// The lane whose thread the caller is, if any.
PoolLane* currentPoolLane();

// The shared I/O pool behind every pooled queue: a few lanes, each an io_context run by one thread
// of its own. A pooled queue belongs to one lane for its whole life, and with it every socket and
// timer made from its executor; the lane with the fewest queues takes the next one. One thread per
// io_context means a hand-over to a queue wakes exactly that lane's thread, and the completions
// its work starts (a write that finishes at once, a strand's next item) run on after it without
// waking another: contexts shared by several threads woke two or three threads per hand-over.
// Made on first use and never destroyed: pooled queues may still be let go while the process
// exits. At exit it stops, and its threads finish the work they are running before the libraries'
// own exit clean-up.
// One lane of the pool: an io_context and the thread that runs it. Work for its queues handed
// over from other threads goes through the lane's inbox, not straight to asio: asio wakes a thread
// blocked in its reactor while holding its scheduler's lock, and the woken thread then sleeps
// again on that lock, two wakes per hand-over. The inbox is filled under a lock of its own, the
// lane's wake-up descriptor written after letting go of it, and only by the hand-over that finds
// the inbox empty; the lane's thread then moves everything waiting onto the queues' strands,
// which from the lane's own thread wakes nobody.
class PoolLane {
public:
    PoolLane() : guard(asio::make_work_guard(context)) {
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd for the I/O pool");
        watcher_.emplace(context, wakeFd_); // owns the descriptor from here on
        watch();
    }
    PoolLane(const PoolLane&) = delete;
    PoolLane& operator=(const PoolLane&) = delete;

    // Runs `handler` on `strand`, a strand of this lane, after everything handed over before it.
    template <class Strand, class Handler> void handOver(Strand& strand, Handler handler);

    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
    // The pooled queues living on this lane; under the pool's mutex.
    std::size_t queues = 0;

private:
    struct Parcel {
        virtual ~Parcel() = default;
        virtual void deliver() = 0;
    };
    template <class F> struct ParcelOf final : Parcel {
        explicit ParcelOf(F f) : work(std::move(f)) {}
        void deliver() override { work(); }
        F work;
    };

    // A read rather than a wait for readability: asio re-registers a descriptor with epoll for
    // every wait, while a read that finds nothing just stays queued.
    void watch() {
        watcher_->async_read_some(asio::buffer(&wakeCount_, sizeof wakeCount_),
                                  [this](std::error_code ec, std::size_t) {
                                      if (ec)
                                          return; // the pool is stopping
                                      deliverWaiting();
                                      watch();
                                  });
    }

    // Lane thread: moves everything in the inbox onto its strands, in the order handed over.
    void deliverWaiting() {
        std::vector<std::unique_ptr<Parcel>> parcels;
        {
            LockGuard lock(inboxMutex_);
            parcels.swap(inbox_);
        }
        for (auto& parcel : parcels)
            parcel->deliver();
    }

    Mutex inboxMutex_;
    std::vector<std::unique_ptr<Parcel>> inbox_ ZELTO_GUARDED_BY(inboxMutex_);
    int wakeFd_ = -1;
    std::uint64_t wakeCount_ = 0; // what the watcher reads; lane thread only
    std::optional<asio::posix::stream_descriptor> watcher_;
};

template <class Strand, class Handler> void PoolLane::handOver(Strand& strand, Handler handler) {
    if (currentPoolLane() == this) {
        // On the lane's own thread: what others handed over first goes first, and nobody needs
        // waking.
        deliverWaiting();
        asio::post(strand, std::move(handler));
        return;
    }
    auto deliver = [strand, handler = std::move(handler)]() mutable {
        asio::post(strand, std::move(handler));
    };
    bool wasEmpty = false;
    {
        LockGuard lock(inboxMutex_);
        wasEmpty = inbox_.empty();
        inbox_.push_back(std::make_unique<ParcelOf<decltype(deliver)>>(std::move(deliver)));
    }
    if (wasEmpty) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

class IoPool {
public:
    using Lane = PoolLane;

    // Made on first use and never destroyed; stopped at exit.
    static IoPool& shared();
    // The lane a new queue goes to: the one with the fewest queues, the first of equals.
    Lane& join();
    void leave(Lane& lane);
    // The lane whose thread the caller is, if any.
    static Lane* currentLane() { return currentPoolLane(); }

    std::atomic<bool> shuttingDown{false};

private:
    IoPool();
    void threadMain(Lane& lane);
    void shutdown();

    Mutex mutex_;
    CondVar allDone_;
    unsigned running_ ZELTO_GUARDED_BY(mutex_) = 0;
    std::vector<std::unique_ptr<Lane>> lanes_;
};

} // namespace zelto
