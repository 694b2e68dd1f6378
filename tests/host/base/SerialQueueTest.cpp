#include "host/base/SerialQueue.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/base/UsableCores.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// Waits for a future without hanging the test program forever when the queue misbehaves.
template <class T> T await(std::future<T>& f) {
    if (f.wait_for(kPatience) != std::future_status::ready)
        throw std::runtime_error("timed out waiting for the queue");
    return f.get();
}

// Returns once everything posted to the queue before this call has run (including completions
// those runs queued).
void drain(SerialQueue& q) {
    q.sync([] {});
    q.sync([] {});
}

TEST(SerialQueue, RunsAsyncWorkInOrderOnItsOwnNamedThread) {
    SerialQueue q("zelto.test.order.longer-than-fifteen");
    std::vector<int> seen;
    std::promise<std::string> name;
    for (int i = 0; i < 100; ++i)
        q.async([&, i] {
            EXPECT_TRUE(q.isCurrent());
            EXPECT_EQ(SerialQueue::current(), &q);
            seen.push_back(i);
        });
    q.async([&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
    });
    auto f = name.get_future();
    EXPECT_EQ(await(f), "zelto.test.orde");
    q.sync([&] {
        ASSERT_EQ(seen.size(), 100u);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    });
    EXPECT_FALSE(q.isCurrent());
    EXPECT_EQ(SerialQueue::current(), nullptr);
}

TEST(SerialQueue, SyncReturnsValuesRunsInlineOnItsOwnQueueAndRethrows) {
    SerialQueue q("zelto.test.sync");
    EXPECT_EQ(q.sync([] { return 41 + 1; }), 42);
    EXPECT_EQ(q.sync([] { return std::string("text"); }), "text");

    // A sync from the queue onto itself runs inline instead of waiting on itself.
    auto nested = q.sync([&] { return q.sync([&] { return q.isCurrent() ? 7 : 0; }); });
    EXPECT_EQ(nested, 7);

    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    EXPECT_THROW(q.sync([]() -> int { throw Refused("no"); }), Refused);
    EXPECT_THROW(q.sync([] { throw Refused("void"); }), Refused);
    // The queue still works after an exception crossed back to a waiter.
    EXPECT_EQ(q.sync([] { return 1; }), 1);
}

TEST(SerialQueue, SyncFromAnotherQueueWaitsOneWay) {
    SerialQueue leaf("zelto.test.leaf");
    SerialQueue caller("zelto.test.caller");
    int value = caller.sync([&] { return leaf.sync([&] { return leaf.isCurrent() ? 5 : 0; }); });
    EXPECT_EQ(value, 5);
}

TEST(SerialQueue, ManyThreadsSyncOnOneQueueWithoutLosingUpdates) {
    SerialQueue q("zelto.test.counter");
    int counter = 0; // touched only on q
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                q.sync([&] { ++counter; });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(q.sync([&] { return counter; }), 1600);
}

TEST(SerialQueue, AnExceptionEscapingAsyncWorkIsLoggedAndTheQueueGoesOn) {
    test::LogCapture log;
    SerialQueue q("zelto.test.throws");
    q.async([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(q.sync([] { return 3; }), 3);
    auto lines = log.matching("boom");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "app");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].message, "uncaught exception on queue zelto.test.throws: boom");
}

TEST(SerialQueue, AfterRunsOnceOnTheQueue) {
    SerialQueue q("zelto.test.after");
    std::promise<bool> ran;
    auto timer = q.after(5ms, [&] { ran.set_value(q.isCurrent()); });
    auto f = ran.get_future();
    EXPECT_TRUE(await(f));
    EXPECT_FALSE(timer.isCancelled());
    timer.cancel(); // after it fired: harmless
    EXPECT_TRUE(timer.isCancelled());
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// A queue whose reactor were made at its first timer would open descriptors on its own thread,
// late, and fail there when the process has none left; its count moves only as it is made and
// let go.
TEST(SerialQueue, HoldsItsDescriptorsFromItsStartToItsEnd) {
    const auto before = openDescriptors();
    {
        SerialQueue q("zelto.test.descriptors");
        const auto made = openDescriptors();
        EXPECT_GT(made, before);
        std::promise<bool> ran;
        auto timer = q.after(1ms, [&] { ran.set_value(true); });
        auto f = ran.get_future();
        ASSERT_TRUE(await(f));
        EXPECT_EQ(openDescriptors(), made);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(SerialQueue, CancelledAfterNeverRunsAndReleasesItsWorkAtOnce) {
    SerialQueue q("zelto.test.cancel");
    auto payload = std::make_shared<int>(0);
    std::weak_ptr<int> watch = payload;
    std::atomic<bool> ran{false};
    auto timer = q.after(1h, [&ran, payload] { ran = true; });
    payload.reset();
    timer.cancel();
    drain(q);
    EXPECT_TRUE(watch.expired()); // freed now, not in an hour
    EXPECT_FALSE(ran);

    // Cancelled before the queue even armed it.
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    q.async([opened] { opened.wait(); });
    auto early = q.after(0ms, [&ran] { ran = true; });
    early.cancel();
    gate.set_value();
    drain(q);
    EXPECT_FALSE(ran);

    QueueTimer empty;
    empty.cancel();
    EXPECT_FALSE(empty.isCancelled());
}

TEST(SerialQueue, RepeatingTimerRunsUntilCancelledFromItsOwnCallback) {
    SerialQueue q("zelto.test.repeat");
    int runs = 0; // on q
    std::promise<void> third;
    QueueTimer timer;
    auto payload = std::make_shared<int>(0);
    std::weak_ptr<int> watch = payload;
    std::promise<QueueTimer> handle;
    auto handleReady = handle.get_future().share();
    timer = q.repeating(0ms, 1ms, [&, payload, handleReady] {
        if (++runs == 3) {
            handleReady.get().cancel();
            third.set_value();
        }
    });
    handle.set_value(timer);
    payload.reset();
    auto f = third.get_future();
    await(f);
    drain(q);
    EXPECT_TRUE(watch.expired()); // not re-armed after cancelling itself
    EXPECT_EQ(q.sync([&] { return runs; }), 3);
}

TEST(SerialQueue, RepeatingTimerCancelFromAnotherThreadStopsFurtherRuns) {
    SerialQueue q("zelto.test.repeat2");
    std::atomic<int> runs{0};
    std::promise<void> five;
    auto payload = std::make_shared<int>(0);
    std::weak_ptr<int> watch = payload;
    auto timer = q.repeating(0ms, 1ms, [&, payload] {
        if (++runs == 5)
            five.set_value();
    });
    payload.reset();
    auto f = five.get_future();
    await(f);
    timer.cancel();
    drain(q);
    int after = runs.load();
    EXPECT_TRUE(watch.expired()); // nothing left that could run again
    EXPECT_EQ(runs.load(), after);
    EXPECT_THROW(q.repeating(0ms, 0ms, [] {}), std::invalid_argument);
}

TEST(SerialQueue, ManyTimersCancelledFromOtherThreadsWhileFiring) {
    SerialQueue q("zelto.test.race");
    std::atomic<int> runs{0};
    std::vector<QueueTimer> timers;
    for (int i = 0; i < 200; ++i)
        timers.push_back(q.after(std::chrono::microseconds(i * 10), [&] { ++runs; }));
    std::thread a([&] {
        for (std::size_t i = 0; i < timers.size(); i += 2)
            timers[i].cancel();
    });
    std::thread b([&] {
        for (std::size_t i = 1; i < timers.size(); i += 2)
            timers[i].cancel();
    });
    a.join();
    b.join();
    drain(q);
    int settled = runs.load();
    EXPECT_LE(settled, 200);
    drain(q);
    EXPECT_EQ(runs.load(), settled);
}

TEST(SerialQueue, DestroyedFromItsOwnThreadDetachesInsteadOfJoining) {
    auto q = std::make_shared<SerialQueue>("zelto.test.self");
    std::promise<void> released;
    std::weak_ptr<SerialQueue> watch = q;
    q->async([last = q, &released]() mutable {
        last.reset(); // may be the last owner: the destructor runs right here
        released.set_value();
    });
    q.reset();
    auto f = released.get_future();
    await(f);
    EXPECT_TRUE(watch.expired());
}

TEST(SerialQueue, DestructionDiscardsWorkNotYetStarted) {
    auto payload = std::make_shared<int>(0);
    std::weak_ptr<int> watch = payload;
    std::atomic<bool> ran{false};
    {
        SerialQueue q("zelto.test.stop");
        std::promise<void> started;
        // Holds the queue busy until the destructor has stopped it.
        q.async([&started, &q] {
            started.set_value();
            while (!q.context().stopped())
                std::this_thread::yield();
        });
        q.async([&ran, payload] { ran = true; });
        q.after(1h, [payload] {});
        payload.reset();
        started.get_future().wait();
    } // joins the running work, then drops the rest
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
}

// ---- the pooled form ---------------------------------------------------------------------------

TEST(PooledSerialQueue, RunsWorkInOrderOneItemAtATimeOnSharedPoolThreads) {
    // Many pooled queues at once: each keeps its own order and never runs two items together,
    // while the pool's few threads serve all of them.
    constexpr int kQueues = 32;
    constexpr int kItems = 200;
    std::vector<std::unique_ptr<SerialQueue>> queues;
    std::vector<std::vector<int>> seen(kQueues);
    std::vector<std::atomic<int>> inside(kQueues);
    std::atomic<bool> overlapped{false}, wrongQueue{false};
    std::mutex namesMutex;
    std::set<std::string> threadNames;
    for (int i = 0; i < kQueues; ++i)
        queues.push_back(
            std::make_unique<SerialQueue>("zelto.test.pooled", SerialQueue::Kind::pooled));
    for (int n = 0; n < kItems; ++n)
        for (int i = 0; i < kQueues; ++i) {
            auto& q = *queues[static_cast<std::size_t>(i)];
            q.async([&, i, n, qp = &q] {
                auto idx = static_cast<std::size_t>(i);
                if (inside[idx].fetch_add(1) != 0)
                    overlapped = true;
                if (!qp->isCurrent() || SerialQueue::current() != qp)
                    wrongQueue = true;
                seen[idx].push_back(n);
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                {
                    std::lock_guard lock(namesMutex);
                    threadNames.insert(buf);
                }
                inside[idx].fetch_sub(1);
            });
        }
    for (int i = 0; i < kQueues; ++i) {
        auto& q = *queues[static_cast<std::size_t>(i)];
        drain(q);
        EXPECT_FALSE(q.isCurrent());
        const auto& list = seen[static_cast<std::size_t>(i)];
        ASSERT_EQ(list.size(), static_cast<std::size_t>(kItems));
        for (int n = 0; n < kItems; ++n)
            EXPECT_EQ(list[static_cast<std::size_t>(n)], n);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(wrongQueue);
    EXPECT_EQ(threadNames, std::set<std::string>{"zelto.io"});
    EXPECT_EQ(SerialQueue::current(), nullptr);
}

TEST(PooledSerialQueue, SyncRunsInlineOnItsOwnStrandAndRethrows) {
    SerialQueue q("zelto.test.pooled.sync", SerialQueue::Kind::pooled);
    EXPECT_EQ(q.kind(), SerialQueue::Kind::pooled);
    EXPECT_EQ(q.sync([] { return 7; }), 7);
    EXPECT_TRUE(q.sync([&] { return q.sync([&] { return q.isCurrent(); }); }));
    EXPECT_THROW(q.sync([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    // A service queue waits on a pooled one and back never happens; one way is fine.
    SerialQueue leaf("zelto.test.leaf2");
    EXPECT_EQ(q.sync([&] { return leaf.sync([] { return 4; }); }), 4);
}

TEST(PooledSerialQueue, IoObjectsMadeFromItsExecutorCompleteOnTheQueue) {
    SerialQueue q("zelto.test.pooled.io", SerialQueue::Kind::pooled);
    std::promise<bool> onQueue;
    auto timer = std::make_shared<asio::steady_timer>(q.executor());
    timer->expires_after(1ms);
    timer->async_wait([&](std::error_code) { onQueue.set_value(q.isCurrent()); });
    auto f = onQueue.get_future();
    EXPECT_TRUE(await(f));
    q.sync([&] { timer.reset(); });
}

TEST(PooledSerialQueue, TimersRunOnTheQueueAndCancelledOnesReleaseTheirWork) {
    SerialQueue q("zelto.test.pooled.timer", SerialQueue::Kind::pooled);
    std::promise<bool> ran;
    q.after(1ms, [&] { ran.set_value(q.isCurrent() && SerialQueue::current() == &q); });
    auto f = ran.get_future();
    EXPECT_TRUE(await(f));

    auto payload = std::make_shared<int>(0);
    std::weak_ptr<int> watch = payload;
    auto timer = q.after(1h, [payload] {});
    payload.reset();
    timer.cancel();
    // The cancelled timer's completion reaches the strand through the pool's scheduler, so it can
    // come after work queued on the strand right now: wait for the release itself.
    EXPECT_TRUE(test::eventually([&] { return watch.expired(); }));
}

TEST(PooledSerialQueue, DestroyedFromItsOwnStrandOrAnotherThreadLetsGoOfEverything) {
    auto payload = std::make_shared<int>(0);
    std::weak_ptr<int> watch = payload;
    {
        auto q = std::make_shared<SerialQueue>("zelto.test.pooled.self", SerialQueue::Kind::pooled);
        std::promise<void> released;
        q->after(1h, [payload] {});
        q->async([last = q, &released]() mutable {
            last.reset(); // may be the last owner: the destructor runs right here
            released.set_value();
        });
        q.reset();
        auto f = released.get_future();
        await(f);
    }
    {
        SerialQueue q("zelto.test.pooled.other", SerialQueue::Kind::pooled);
        q.after(1h, [payload] {});
    } // waits for the strand: the timer and its work are gone when this returns
    payload.reset();
    // The first queue's timers go on its strand just after the work that let go of it.
    EXPECT_TRUE(test::eventually([&] { return watch.expired(); }));
}

TEST(PooledSerialQueue, EachQueueStaysOnOneThreadAndTheQueuesSpreadOverEveryLane) {
    // Twice as many queues as lanes, each told work many times: a queue's work always runs on the
    // same thread, and every lane gets queues.
    const std::size_t lanes = std::max(2u, usableCores()); // the pool's rule
    std::vector<std::unique_ptr<SerialQueue>> queues;
    std::vector<std::set<pid_t>> threadsOf(lanes * 2);
    for (std::size_t i = 0; i < lanes * 2; ++i)
        queues.push_back(
            std::make_unique<SerialQueue>("zelto.test.pooled.lane", SerialQueue::Kind::pooled));
    for (int n = 0; n < 50; ++n)
        for (std::size_t i = 0; i < queues.size(); ++i)
            queues[i]->async([&threadsOf, i] { threadsOf[i].insert(gettid()); });
    std::set<pid_t> all;
    for (std::size_t i = 0; i < queues.size(); ++i) {
        drain(*queues[i]);
        queues[i]->sync([&] {
            EXPECT_EQ(threadsOf[i].size(), 1u) << "queue " << i;
            all.insert(threadsOf[i].begin(), threadsOf[i].end());
        });
    }
    EXPECT_EQ(all.size(), lanes);
}

// The voluntary context switches (sleeps, and so wakes) of one thread of the process.
long threadWakes(const std::string& task) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// The same, summed over the process's "zelto.io" threads.
long poolWakes() {
    long total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "zelto.io")
            total += threadWakes(entry->d_name);
    }
    closedir(dir);
    return total;
}

TEST(PooledSerialQueue, AHandOverThatWritesToASocketWakesOnePoolThread) {
    // As a connection is handed a batch to send: work posted from outside the pool writes to its
    // socket, and the write's completion runs on the queue. Each hand-over may wake the queue's
    // own thread once; a pool that wakes a second thread for the completion or to watch its
    // reactor shows twice as many.
    SerialQueue q("zelto.test.pooled.wakes", SerialQueue::Kind::pooled);
    asio::local::stream_protocol::socket out(q.executor());
    asio::io_context peerContext;
    asio::local::stream_protocol::socket peer(peerContext);
    asio::local::connect_pair(out, peer);
    constexpr int kHandOvers = 40;
    const std::array<char, 64> payload{};
    std::array<char, 64> received{};
    drain(q);
    const long before = poolWakes();
    ASSERT_GE(before, 0);
    for (int i = 0; i < kHandOvers; ++i) {
        std::promise<std::error_code> written;
        q.async([&] {
            asio::async_write(out, asio::buffer(payload),
                              [&](std::error_code ec, std::size_t) { written.set_value(ec); });
        });
        auto f = written.get_future();
        EXPECT_FALSE(await(f));
        asio::read(peer, asio::buffer(received));
        // Lets every pool thread fall asleep again, as between two batches of sound.
        std::this_thread::sleep_for(2ms);
    }
    const long wakes = poolWakes() - before;
    EXPECT_LE(wakes, kHandOvers * 3 / 2)
        << wakes << " pool wakes for " << kHandOvers << " hand-overs";
    q.sync([&] { out.close(); });
}

TEST(SerialQueue, ACancelledTimerDoesNotWakeItsThreadAtTheDeadline) {
    // An idle host's queues arm deadlines and cancel them when what they waited for comes in
    // time; the thread must sleep on until its next real work, not wake at the cancelled time.
    struct Case {
        const char* name;
        SerialQueue::Kind kind;
        bool cancelOnTheQueue;
    };
    const Case cases[] = {
        {"own thread, cancelled on the queue", SerialQueue::Kind::thread, true},
        {"own thread, cancelled from outside", SerialQueue::Kind::thread, false},
        {"pooled, cancelled on the queue", SerialQueue::Kind::pooled, true},
        {"pooled, cancelled from outside", SerialQueue::Kind::pooled, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialQueue q("zelto.test.quiet", c.kind);
        const auto task = std::to_string(q.sync([] { return ::gettid(); }));
        std::atomic<bool> ran{false};
        const auto timer = q.after(300ms, [&ran] { ran = true; });
        if (c.cancelOnTheQueue)
            q.async([timer] { timer.cancel(); });
        else
            timer.cancel();
        drain(q);
        std::this_thread::sleep_for(50ms); // the thread is asleep again
        const long before = threadWakes(task);
        ASSERT_GE(before, 0);
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(threadWakes(task) - before, 0);
        EXPECT_FALSE(ran);
    }
}

TEST(PooledSerialQueue, SyncOnAPooledQueueFromThePoolIsRefusedNotAwaited) {
    // A lane's thread waiting on a queue of its own lane would wait for itself; the wait is
    // refused from any pool thread, so it never depends on where the queues landed.
    SerialQueue a("zelto.test.pooled.a", SerialQueue::Kind::pooled);
    SerialQueue b("zelto.test.pooled.b", SerialQueue::Kind::pooled);
    EXPECT_THROW(a.sync([&] { return b.sync([] { return 1; }); }), std::logic_error);
    EXPECT_THROW(a.sync([&] { return a.sync([&] { return b.sync([] { return 1; }); }); }),
                 std::logic_error);
    // Socket and timer completions run on the pool too.
    std::promise<bool> refused;
    auto timer = a.after(1ms, [&] {
        try {
            b.sync([] {});
            refused.set_value(false);
        } catch (const std::logic_error&) {
            refused.set_value(true);
        }
    });
    auto f = refused.get_future();
    EXPECT_TRUE(await(f));
    // Handing over stays allowed, and both queues go on working.
    std::promise<int> handed;
    a.async([&] { b.async([&] { handed.set_value(b.isCurrent() ? 2 : 0); }); });
    auto g = handed.get_future();
    EXPECT_EQ(await(g), 2);
    EXPECT_EQ(b.sync([] { return 3; }), 3);
}

TEST(PooledSerialQueue, LetGoFromAnotherPooledQueueWithoutWaitingOnThePool) {
    // One connection's work may drop the last hold on another: the pool thread must not wait for
    // a lane, possibly its own, to run the queue's clean-up. The timers still go soon after.
    auto payload = std::make_shared<int>(0);
    std::weak_ptr<int> watch = payload;
    SerialQueue holder("zelto.test.pooled.holder", SerialQueue::Kind::pooled);
    std::vector<std::unique_ptr<SerialQueue>> others;
    const std::size_t lanes = std::max(2u, usableCores()); // the pool's rule
    for (std::size_t i = 0; i < lanes; ++i) {
        others.push_back(
            std::make_unique<SerialQueue>("zelto.test.pooled.dropped", SerialQueue::Kind::pooled));
        others.back()->after(1h, [payload] {});
    }
    payload.reset();
    std::promise<void> dropped;
    holder.async([&] {
        others.clear(); // one of them shares the holder's lane
        dropped.set_value();
    });
    auto f = dropped.get_future();
    await(f);
    EXPECT_TRUE(test::eventually([&] { return watch.expired(); }));
}

#if ZELTO_DEBUG_CHECKS
TEST(SerialQueueDeathTest, SyncWaitCycleAbortsNamingBothQueues) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue a("zelto.test.alpha");
            SerialQueue b("zelto.test.beta");
            a.sync([&] { b.sync([&] { a.sync([] {}); }); });
        },
        "queue \"zelto.test.beta\" waits on queue \"zelto.test.alpha\"");
}

// A method meant for one queue runs there, whether the queue has a thread of its own or is
// pooled; called from a thread of no queue, or from another queue, it aborts naming itself, its
// queue and where it was called from.
struct QueueBound {
    explicit QueueBound(SerialQueue::Kind kind) : queue("zelto.test.owner", kind) {}
    int onlyOnQueue() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        return 1;
    }
    SerialQueue queue;
};

TEST(SerialQueueDeathTest, AMethodMeantForOneQueueAbortsAnywhereElse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto kind : {SerialQueue::Kind::thread, SerialQueue::Kind::pooled}) {
        QueueBound bound(kind);
        EXPECT_EQ(bound.queue.sync([&] { return bound.onlyOnQueue(); }), 1);
        std::promise<int> timed;
        bound.queue.after(1ms, [&] { timed.set_value(bound.onlyOnQueue()); });
        auto f = timed.get_future();
        EXPECT_EQ(await(f), 1);
        EXPECT_DEATH(bound.onlyOnQueue(),
                     "onlyOnQueue runs only on queue \"zelto.test.owner\", but "
                     "was called from a thread of no queue");
        EXPECT_DEATH(
            {
                SerialQueue other("zelto.test.other");
                other.sync([&] { bound.onlyOnQueue(); });
            },
            "onlyOnQueue runs only on queue \"zelto.test.owner\", but was called from queue "
            "\"zelto.test.other\"");
    }
}
#endif

} // namespace
} // namespace zelto
