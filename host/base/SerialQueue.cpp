#include "host/base/SerialQueue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <pthread.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/IoPool.h"
#include "host/base/Log.h"

namespace zelto {

struct QueueTimer::State {
    std::atomic<bool> cancelled{false};
    std::weak_ptr<SerialQueue::Impl> queue;
    // The fields below are touched only on the queue.
    std::optional<asio::steady_timer> timer;
    std::function<void()> work;
    std::chrono::steady_clock::time_point expiry;
    SerialQueue::Duration interval{};
    bool repeats = false;
};

struct SerialQueue::Impl {
    // A service queue. Its reactor (an epoll, an eventfd and a timer descriptor) is made here
    // rather than at the first timer armed on it: a queue made while descriptors run short fails
    // where it is made, not later on its own thread with its work lost (the memory release after
    // a crowd arms its first timer just as the crowd has taken every descriptor), and a queue holds
    // the same descriptors from its start to its end.
    explicit Impl(std::string name)
        : label(std::move(name)), ownContext(std::in_place, 1),
          guard(asio::make_work_guard(*ownContext)), executor(ownContext->get_executor()) {
        reactorClock.emplace(*ownContext);
    }
    // A pooled queue.
    Impl(std::string name, IoPool::Lane& poolLane)
        : label(std::move(name)), lane(&poolLane), strand(asio::make_strand(poolLane.context)),
          executor(*strand) {}
    ~Impl() {
        if (lane)
            IoPool::shared().leave(*lane);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    asio::io_context& context() { return ownContext ? *ownContext : lane->context; }
    bool pooled() const { return strand.has_value(); }

    const std::string label;
    // Pooled form: the pool lane whose thread runs the queue.
    IoPool::Lane* const lane = nullptr;
    std::optional<asio::io_context> ownContext;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::optional<asio::strand<asio::io_context::executor_type>> strand;
    const asio::any_io_executor executor;
    std::thread thread;
    // Pooled form: set by the destructor; work that starts afterwards is dropped unrun.
    std::atomic<bool> stopped{false};
    // Pooled form: the queue reported by SerialQueue::current() while its work runs.
    std::atomic<SerialQueue*> owner{nullptr};
    // Armed timers, so they can be destroyed while their io_context still exists. Queue only.
    std::unordered_set<std::shared_ptr<QueueTimer::State>> timers;
    // An always-due timer that makes the reactor set its clock again after a cancel. Queue only.
    std::optional<asio::steady_timer> reactorClock;
};

namespace {

thread_local SerialQueue* tCurrentQueue = nullptr;

void logUncaught(const std::string& label, const char* what) {
    Log::app.error("uncaught exception on queue %s: %s", label.c_str(), what);
}

// Pooled work runs on whichever pool thread is free: it names its queue for the time it runs.
class CurrentScope {
public:
    explicit CurrentScope(SerialQueue* queue) : previous_(std::exchange(tCurrentQueue, queue)) {}
    ~CurrentScope() { tCurrentQueue = previous_; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    SerialQueue* previous_;
};

void destroyTimers(SerialQueue::Impl& impl) {
    for (const auto& timer : impl.timers) {
        timer->timer.reset();
        timer->work = nullptr;
    }
    impl.timers.clear();
    impl.reactorClock.reset();
}

// asio's reactor sleeps on one timer descriptor set for its earliest deadline, and cancelling a
// timer leaves the descriptor as it was: the thread would wake at a cancelled deadline for nothing
// (a state push cancels its content deadline every five seconds, and each wake of an idle host is
// what it costs at rest). Scheduling a timer that is already due makes the reactor set the
// descriptor again from the timers still armed; that timer completes in the same turn of the loop,
// without a sleep and a wake.
void resetReactorClock(SerialQueue::Impl& impl) {
    if (!impl.reactorClock)
        impl.reactorClock.emplace(impl.executor);
    impl.reactorClock->expires_after(std::chrono::steady_clock::duration::zero());
    impl.reactorClock->async_wait([](const asio::error_code&) {});
}

// Runs `handler` on the queue: directly on a service queue's context, or on a pooled queue's
// strand unless the queue has been stopped meanwhile (then the handler is destroyed unrun).
template <class Handler>
void postOn(const std::shared_ptr<SerialQueue::Impl>& impl, Handler handler) {
    if (!impl->pooled()) {
        asio::post(*impl->ownContext, std::move(handler));
        return;
    }
    impl->lane->handOver(*impl->strand, [impl, handler = std::move(handler)]() mutable {
        if (impl->stopped.load())
            return;
        CurrentScope scope(impl->owner.load());
        try {
            handler();
        } catch (const std::exception& e) {
            logUncaught(impl->label, e.what());
        } catch (...) {
            logUncaught(impl->label, "unknown exception");
        }
    });
}

void threadMain(const std::shared_ptr<SerialQueue::Impl>& impl, SerialQueue* queue) {
    tCurrentQueue = queue;
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), impl->label.substr(0, 15).c_str());
    for (;;) {
        try {
            impl->ownContext->run();
            break;
        } catch (const std::exception& e) {
            logUncaught(impl->label, e.what());
        } catch (...) {
            logUncaught(impl->label, "unknown exception");
        }
    }
    // Timers die here, while their io_context still exists.
    destroyTimers(*impl);
    tCurrentQueue = nullptr;
}

#if ZELTO_DEBUG_CHECKS
// Who is waiting synchronously on whom, to catch a wait that closes a cycle before it deadlocks.
class WaitGraph {
public:
    static void enter(const SerialQueue* waiter, const SerialQueue* target) {
        if (!waiter)
            return;
        LockGuard lock(mutex());
        auto& edges = waitsOn();
        for (const SerialQueue* q = target; q;) {
            if (q == waiter) {
                std::fprintf(stderr,
                             "zelto: synchronous wait cycle: queue \"%s\" waits on queue \"%s\", "
                             "which already waits (directly or through others) on \"%s\"\n",
                             waiter->label().c_str(), target->label().c_str(),
                             waiter->label().c_str());
                std::fflush(stderr);
                std::abort();
            }
            auto it = edges.find(q);
            q = it == edges.end() ? nullptr : it->second;
        }
        edges[waiter] = target;
    }
    static void leave(const SerialQueue* waiter) {
        if (!waiter)
            return;
        LockGuard lock(mutex());
        waitsOn().erase(waiter);
    }

private:
    // Never destroyed: queues still wait on each other while the process exits (the reaper's
    // last deletions run from an exit handler), and a graph destroyed before them would be read
    // after its end.
    static Mutex& mutex() {
        static auto* m = new Mutex;
        return *m;
    }
    static std::unordered_map<const SerialQueue*, const SerialQueue*>& waitsOn() {
        static auto* edges = new std::unordered_map<const SerialQueue*, const SerialQueue*>;
        return *edges;
    }
};
#endif

struct Waiter {
    Mutex mutex;
    CondVar done;
    bool finished ZELTO_GUARDED_BY(mutex) = false;
    bool ran ZELTO_GUARDED_BY(mutex) = false;

    void finish(bool didRun) {
        {
            LockGuard lock(mutex);
            finished = true;
            ran = didRun;
        }
        done.notify_one();
    }
};

// Posted by sync: runs the work, or, when the queue is stopped and the handler is discarded
// unrun, still wakes the waiting thread.
class SyncHandler {
public:
    SyncHandler(const std::function<void()>* work, std::shared_ptr<Waiter> waiter)
        : work_(work), waiter_(std::move(waiter)) {}
    SyncHandler(SyncHandler&& other) noexcept = default;
    SyncHandler& operator=(SyncHandler&&) = delete;
    ~SyncHandler() {
        if (waiter_)
            waiter_->finish(false);
    }
    void operator()() {
        (*work_)();
        std::exchange(waiter_, nullptr)->finish(true);
    }

private:
    const std::function<void()>* work_;
    std::shared_ptr<Waiter> waiter_;
};

void armTimer(const std::shared_ptr<SerialQueue::Impl>& impl,
              const std::shared_ptr<QueueTimer::State>& state);

void onTimer(const std::weak_ptr<SerialQueue::Impl>& weakImpl,
             const std::shared_ptr<QueueTimer::State>& state, std::error_code ec) {
    auto impl = weakImpl.lock();
    if (!impl)
        return;
    if (ec || state->cancelled.load() || impl->stopped.load()) {
        state->timer.reset();
        state->work = nullptr;
        impl->timers.erase(state);
        return;
    }
    {
        std::optional<CurrentScope> scope;
        if (impl->pooled())
            scope.emplace(impl->owner.load());
        try {
            state->work();
        } catch (const std::exception& e) {
            logUncaught(impl->label, e.what());
        } catch (...) {
            logUncaught(impl->label, "unknown exception");
        }
    }
    if (!state->repeats || state->cancelled.load()) {
        state->timer.reset();
        state->work = nullptr;
        impl->timers.erase(state);
        return;
    }
    auto now = std::chrono::steady_clock::now();
    while (state->expiry <= now)
        state->expiry += state->interval;
    armTimer(impl, state);
}

void armTimer(const std::shared_ptr<SerialQueue::Impl>& impl,
              const std::shared_ptr<QueueTimer::State>& state) {
    state->timer->expires_at(state->expiry);
    state->timer->async_wait(
        [weak = std::weak_ptr(impl), state](std::error_code ec) { onTimer(weak, state, ec); });
}

// The timer object is made and armed on the queue itself, where it lives; one cancelled before it
// gets there is never armed. Without an interval the timer runs once.
QueueTimer startTimer(const std::shared_ptr<SerialQueue::Impl>& queue,
                      SerialQueue::Duration firstDelay,
                      std::optional<SerialQueue::Duration> interval, std::function<void()> work) {
    auto state = std::make_shared<QueueTimer::State>();
    state->queue = queue;
    state->work = std::move(work);
    state->expiry = std::chrono::steady_clock::now() + firstDelay;
    if (interval) {
        state->interval = *interval;
        state->repeats = true;
    }
    postOn(queue, [weak = std::weak_ptr(queue), state] {
        auto impl = weak.lock();
        if (!impl || state->cancelled.load()) {
            state->work = nullptr;
            return;
        }
        impl->timers.insert(state);
        state->timer.emplace(impl->executor);
        armTimer(impl, state);
    });
    return QueueTimer(state);
}

} // namespace

void QueueTimer::cancel() const {
    if (!state_ || state_->cancelled.exchange(true))
        return;
    if (auto impl = state_->queue.lock()) {
        // The timer object belongs to the queue: cancel it there, which also frees the work now
        // rather than at the original deadline.
        postOn(impl, [state = state_, weak = std::weak_ptr(impl)] {
            if (!state->timer)
                return;
            state->timer->cancel();
            if (auto queue = weak.lock())
                resetReactorClock(*queue);
        });
    }
}

bool QueueTimer::isCancelled() const {
    return state_ && state_->cancelled.load();
}

QueueTimer QueueTimer::unbound() {
    return QueueTimer(std::make_shared<State>());
}

SerialQueue::SerialQueue(std::string label, Kind kind)
    : label_(std::move(label)), kind_(kind),
      impl_(kind == Kind::pooled ? std::make_shared<Impl>(label_, IoPool::shared().join())
                                 : std::make_shared<Impl>(label_)) {
    if (kind == Kind::pooled)
        impl_->owner = this;
    else
        impl_->thread = std::thread(threadMain, impl_, this);
}

SerialQueue::~SerialQueue() {
    if (impl_->pooled()) {
        impl_->stopped = true;
        impl_->owner = nullptr;
        if (tCurrentQueue == this)
            tCurrentQueue = nullptr;
        // The timers belong to the strand: they are destroyed there, after the work running now.
        auto waiter = std::make_shared<std::promise<void>>();
        auto done = waiter->get_future();
        impl_->lane->handOver(*impl_->strand, [impl = impl_, waiter] {
            destroyTimers(*impl);
            waiter->set_value();
        });
        // Let go on a pool thread (the strand's own, whose work cannot run while it waits, or
        // another lane's, which may be waited on by this one's), or while the pool is gone at
        // exit: nothing is waited for, the timers go on the strand just after.
        if (!IoPool::currentLane() && !IoPool::shared().shuttingDown.load())
            done.wait();
        return;
    }
    impl_->guard.reset();
    impl_->ownContext->stop();
    if (isCurrent()) {
        // The last owner let go from work running on this queue: the thread cannot join itself.
        // It keeps the io_context alive until the current work returns, then ends.
        tCurrentQueue = nullptr;
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

asio::io_context& SerialQueue::context() {
    return impl_->context();
}

asio::any_io_executor SerialQueue::executor() const {
    return impl_->executor;
}

bool SerialQueue::isCurrent() const {
    if (impl_->pooled())
        return impl_->strand->running_in_this_thread();
    return tCurrentQueue == this;
}

void SerialQueue::assertCurrent(const char* where) const {
    if (isCurrent())
        return;
    SerialQueue* running = current();
    std::fprintf(stderr, "zelto: %s runs only on queue \"%s\", but was called from %s%s%s\n", where,
                 label_.c_str(), running ? "queue \"" : "a thread of no queue",
                 running ? running->label().c_str() : "", running ? "\"" : "");
    std::fflush(stderr);
    std::abort();
}

void SerialQueue::startPool() {
    IoPool::shared();
}

SerialQueue* SerialQueue::current() {
    return tCurrentQueue;
}

void SerialQueue::async(std::function<void()> work) {
    postOn(impl_, std::move(work));
}

void SerialQueue::runAndWait(const std::function<void()>& work) {
    // A pool thread runs every queue of its lane: blocked on one of them, it could be waiting for
    // itself. Refused on every pool thread, not only the lane's own, so the rule does not depend
    // on where a queue happened to land.
    if (impl_->pooled() && IoPool::currentLane())
        throw std::logic_error("pooled queue " + label_ +
                               " waited on from the I/O pool; pooled work only hands over to it");
    SerialQueue* waiter = current();
#if ZELTO_DEBUG_CHECKS
    WaitGraph::enter(waiter, this);
#endif
    auto state = std::make_shared<Waiter>();
    postOn(impl_, SyncHandler(&work, state));
    UniqueLock lock(state->mutex);
    state->done.wait(lock, [&]() ZELTO_REQUIRES(state->mutex) { return state->finished; });
    bool ran = state->ran;
    lock.unlock();
#if ZELTO_DEBUG_CHECKS
    WaitGraph::leave(waiter);
#endif
    if (!ran)
        throw StoppedError("serial queue " + label_ + " stopped before running sync work");
    (void)waiter;
}

QueueTimer SerialQueue::after(Duration delay, std::function<void()> work) {
    return startTimer(impl_, delay, std::nullopt, std::move(work));
}

QueueTimer SerialQueue::repeating(Duration firstDelay, Duration interval,
                                  std::function<void()> work) {
    if (interval <= Duration::zero())
        throw std::invalid_argument("repeating timer interval must be positive");
    return startTimer(impl_, firstDelay, interval, std::move(work));
}

} // namespace zelto
