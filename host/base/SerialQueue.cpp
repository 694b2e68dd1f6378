#include "host/base/SerialQueue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "host/base/Log.h"

namespace zelto {

struct QueueTimer::State {
    std::atomic<bool> cancelled{false};
    std::weak_ptr<SerialQueue::Impl> queue;
    // The fields below are touched only on the queue's thread.
    std::optional<asio::steady_timer> timer;
    std::function<void()> work;
    std::chrono::steady_clock::time_point expiry;
    SerialQueue::Duration interval{};
    bool repeats = false;
};

struct SerialQueue::Impl {
    explicit Impl(std::string name)
        : label(std::move(name)), guard(asio::make_work_guard(context)) {}

    const std::string label;
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
    // Armed timers, so they can be destroyed while the io_context still exists. Queue thread only.
    std::unordered_set<std::shared_ptr<QueueTimer::State>> timers;
};

namespace {

thread_local SerialQueue* tCurrentQueue = nullptr;

void logUncaught(const std::string& label, const char* what) {
    Log::app.error("uncaught exception on queue %s: %s", label.c_str(), what);
}

void threadMain(const std::shared_ptr<SerialQueue::Impl>& impl, SerialQueue* queue) {
    tCurrentQueue = queue;
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), impl->label.substr(0, 15).c_str());
    for (;;) {
        try {
            impl->context.run();
            break;
        } catch (const std::exception& e) {
            logUncaught(impl->label, e.what());
        } catch (...) {
            logUncaught(impl->label, "unknown exception");
        }
    }
    // Timers die here, while their io_context still exists.
    for (const auto& timer : impl->timers) {
        timer->timer.reset();
        timer->work = nullptr;
    }
    impl->timers.clear();
    tCurrentQueue = nullptr;
}

#if ZELTO_DEBUG_CHECKS
// Who is waiting synchronously on whom, to catch a wait that closes a cycle before it deadlocks.
class WaitGraph {
public:
    static void enter(const SerialQueue* waiter, const SerialQueue* target) {
        if (!waiter)
            return;
        std::lock_guard lock(mutex());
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
        std::lock_guard lock(mutex());
        waitsOn().erase(waiter);
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::unordered_map<const SerialQueue*, const SerialQueue*>& waitsOn() {
        static std::unordered_map<const SerialQueue*, const SerialQueue*> edges;
        return edges;
    }
};
#endif

struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;

    void finish(bool didRun) {
        {
            std::lock_guard lock(mutex);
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

void armTimer(SerialQueue::Impl& impl, const std::shared_ptr<QueueTimer::State>& state);

void onTimer(SerialQueue::Impl& impl, const std::shared_ptr<QueueTimer::State>& state,
             std::error_code ec) {
    if (ec || state->cancelled.load()) {
        state->timer.reset();
        state->work = nullptr;
        impl.timers.erase(state);
        return;
    }
    try {
        state->work();
    } catch (const std::exception& e) {
        logUncaught(impl.label, e.what());
    } catch (...) {
        logUncaught(impl.label, "unknown exception");
    }
    if (!state->repeats || state->cancelled.load()) {
        state->timer.reset();
        state->work = nullptr;
        impl.timers.erase(state);
        return;
    }
    auto now = std::chrono::steady_clock::now();
    while (state->expiry <= now)
        state->expiry += state->interval;
    armTimer(impl, state);
}

void armTimer(SerialQueue::Impl& impl, const std::shared_ptr<QueueTimer::State>& state) {
    state->timer->expires_at(state->expiry);
    state->timer->async_wait([&impl, state](std::error_code ec) { onTimer(impl, state, ec); });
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
    SerialQueue::Impl* impl = queue.get();
    asio::post(impl->context, [impl, state] {
        if (state->cancelled.load()) {
            state->work = nullptr;
            return;
        }
        impl->timers.insert(state);
        state->timer.emplace(impl->context);
        armTimer(*impl, state);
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
        asio::post(impl->context, [state = state_] {
            if (state->timer)
                state->timer->cancel();
        });
    }
}

bool QueueTimer::isCancelled() const {
    return state_ && state_->cancelled.load();
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), impl_(std::make_shared<Impl>(label_)) {
    impl_->thread = std::thread(threadMain, impl_, this);
}

SerialQueue::~SerialQueue() {
    impl_->guard.reset();
    impl_->context.stop();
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
    return impl_->context;
}

bool SerialQueue::isCurrent() const {
    return tCurrentQueue == this;
}

SerialQueue* SerialQueue::current() {
    return tCurrentQueue;
}

void SerialQueue::async(std::function<void()> work) {
    asio::post(impl_->context, std::move(work));
}

void SerialQueue::runAndWait(const std::function<void()>& work) {
    SerialQueue* waiter = current();
#if ZELTO_DEBUG_CHECKS
    WaitGraph::enter(waiter, this);
#endif
    auto state = std::make_shared<Waiter>();
    asio::post(impl_->context, SyncHandler(&work, state));
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->finished; });
    bool ran = state->ran;
    lock.unlock();
#if ZELTO_DEBUG_CHECKS
    WaitGraph::leave(waiter);
#endif
    if (!ran)
        throw std::runtime_error("serial queue " + label_ + " stopped before running sync work");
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
