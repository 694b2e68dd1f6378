#pragma once
// A serial queue: work handed to it runs one item at a time, in the order it was posted. Every
// service owns one and keeps all of its state on it, so its fields need no lock.
//
// Two forms, one interface:
//   - a service queue (`SerialQueue q{"zelto.name"}`): its own io_context and one named thread;
//   - a pooled queue (`SerialQueue q{"zelto.conn", SerialQueue::Kind::pooled}`): a strand on the
//     one shared I/O pool, for objects there are many of (client connections). The pool is a
//     few lanes ("zelto.io" threads, as many as cores, at least two), each an io_context run by
//     its one thread; a queue is placed on the lane with the fewest queues and stays there. It
//     costs a few hundred bytes, no thread and no descriptor. Its work runs one item at a time
//     and in order on its lane's thread, and a hand-over to it wakes that thread alone; work that
//     blocks holds up the other queues of its lane.
// Sockets, timers and descriptor watches are made with `executor()`: their completions then run on
// the queue like any other work, in both forms. (`context()` is the io_context underneath; for a
// pooled queue it is its lane's, whose completions do not run on the strand.)
//
// A pooled queue must never be waited on (`sync`) from a service queue: a pool thread blocked on a
// service is fine, a service blocked on the pool could stall every connection. Nor from the pool
// itself: a lane's thread waiting on a queue of its own lane would wait for itself, so `sync` on
// a pooled queue from any pool thread throws std::logic_error (inline on its own queue is fine).
//
// Synchronous waits must go one way only (a queue never waits on a queue that waits back). Debug
// builds record who waits on whom and abort, naming both queues, when a wait would close a cycle.
//
// Threads: every call from any thread unless it says otherwise; the work runs on the queue. A
// method meant to run on one queue only begins with ZELTO_ASSERT_ON_QUEUE(queue_), which debug
// builds check.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace asio {
class io_context;
} // namespace asio

namespace zelto {

// A scheduled callback of a SerialQueue (one-shot from `after`, or repeating from `repeating`).
// Copies share the same timer. Dropping every copy does not cancel it.
class QueueTimer {
public:
    QueueTimer() = default;

    // Any thread. Once this returns the callback does not start again; a run already in progress
    // on the queue finishes. Cancelling twice, or an empty handle, does nothing.
    void cancel() const;
    bool isCancelled() const;

    // A handle tied to no queue's timer: `cancel` only marks it. For schedulers that run the
    // work themselves and ask `isCancelled()` before each run (a test clock).
    static QueueTimer unbound();

    struct State;
    explicit QueueTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

class SerialQueue {
public:
    using Duration = std::chrono::steady_clock::duration;
    // `sync` on a queue that stopped before it ran the work (its owner is going): the caller
    // cannot have the result.
    class StoppedError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    enum class Kind {
        thread, // its own io_context and thread
        pooled, // a strand on the shared I/O pool
    };

    // A service queue starts its thread at once; the label names the thread (cut to the 15 bytes
    // the kernel keeps) and appears in diagnostics. A pooled queue starts the shared pool on first
    // use; its label only appears in diagnostics.
    explicit SerialQueue(std::string label, Kind kind = Kind::thread);
    // Stops the queue: work not yet started is discarded, work running now finishes first. When
    // the last owner lets go on the queue's own thread (or, for a pooled queue, on any pool
    // thread), nothing is waited for: a service queue's thread is detached instead of joined, a
    // pooled queue's timers go on its strand just after.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }
    asio::io_context& context();
    // Where the queue's I/O objects belong: their completions run on the queue.
    asio::any_io_executor executor() const;

    // True while running on the queue (also inside work run inline by `sync`, and inside
    // completions of the queue's I/O objects).
    bool isCurrent() const;
    // Debug builds: aborts, naming the queue and `where`, unless the caller runs on this queue.
    // Called through ZELTO_ASSERT_ON_QUEUE at the entry of a method meant for one queue.
    void assertCurrent(const char* where) const;
    // The queue running the caller's `async`, `sync` or timer work, if any. (A pooled queue's
    // socket completions are not reported here; `isCurrent` sees them.)
    static SerialQueue* current();

    // Starts the shared I/O pool now instead of at the first pooled queue: each of its lanes holds
    // a few descriptors, which a host already short of them when its first client comes would
    // not find. Any thread; throws std::system_error when the pool cannot be made.
    static void startPool();

    // Any thread. Runs `work` later on the queue. An exception escaping `work` is logged and the
    // queue keeps running.
    void async(std::function<void()> work);

    // Any thread. Runs `work` on the queue and returns its result; an exception thrown by `work`
    // is rethrown here, and StoppedError when the queue stopped first. Runs inline when the caller
    // is already on this queue.
    template <class F> std::invoke_result_t<F&> sync(F&& work);

    // Any thread. Runs `work` once on the queue after `delay`, unless cancelled first.
    QueueTimer after(Duration delay, std::function<void()> work);
    // Any thread. Runs `work` on the queue after `firstDelay`, then every `interval`, until the
    // returned timer is cancelled. A run that falls behind is not repeated to catch up.
    QueueTimer repeating(Duration firstDelay, Duration interval, std::function<void()> work);

    struct Impl;

private:
    // Posts `work` and blocks until it has run on the queue.
    void runAndWait(const std::function<void()>& work);

    std::string label_;
    Kind kind_;
    std::shared_ptr<Impl> impl_;
};

// At the entry of a method meant to run on one queue only: debug builds abort, naming the queue
// and the method, when it is called from anywhere else; other builds check nothing.
#if ZELTO_DEBUG_CHECKS
#define ZELTO_ASSERT_ON_QUEUE(queue) (queue).assertCurrent(__func__)
#else
#define ZELTO_ASSERT_ON_QUEUE(queue) ((void)0)
#endif

template <class F> std::invoke_result_t<F&> SerialQueue::sync(F&& work) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>,
                  "sync returns values: a reference would escape the queue");
    if (isCurrent())
        return work();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        runAndWait([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        runAndWait([&] {
            try {
                result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
}

} // namespace zelto
