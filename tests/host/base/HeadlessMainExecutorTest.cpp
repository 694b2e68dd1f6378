#include "host/base/HeadlessMainExecutor.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

TEST(HeadlessMainExecutor, RunsPostedWorkInOrderOnTheMainThreadUntilStopped) {
    HeadlessMainExecutor main;
    std::vector<int> seen; // main thread only
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                main.post([&, t, i] {
                    EXPECT_TRUE(main.isMainThread());
                    seen.push_back(t * 100 + i);
                });
        });
    for (auto& p : posters)
        p.join();
    main.post([&] { main.stop(); });
    main.post([&] { seen.push_back(-1); }); // after stop: not run
    main.run();
    ASSERT_EQ(seen.size(), 100u);
    // Each poster's work keeps its order.
    std::vector<int> last(4, -1);
    for (int v : seen) {
        EXPECT_GT(v % 100, last[static_cast<std::size_t>(v / 100)]);
        last[static_cast<std::size_t>(v / 100)] = v % 100;
    }
    std::thread other([&] { EXPECT_FALSE(main.isMainThread()); });
    other.join();
}

// The loop is idle, waiting for work, when another thread asks it to stop: the stop alone must
// wake it and end run(), with nothing more posted.
TEST(HeadlessMainExecutor, StopFromAnotherThreadEndsTheLoop) {
    HeadlessMainExecutor main;
    std::promise<void> returned;
    auto runReturned = returned.get_future();
    bool endedByTheStop = false;
    std::thread stopper([&] {
        std::promise<void> ran;
        main.post([&] { ran.set_value(); });
        ran.get_future().wait();
        main.stop();
        endedByTheStop =
            runReturned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!endedByTheStop)
            main.post([&] { main.stop(); }); // lets the test end and report instead of hanging
    });
    main.run();
    returned.set_value();
    stopper.join();
    EXPECT_TRUE(endedByTheStop) << "run() went on after stop() from another thread";
}

TEST(HeadlessMainExecutor, StopBeforeRunReturnsAtOnceAndExceptionsAreLogged) {
    test::LogCapture log;
    {
        HeadlessMainExecutor main;
        main.stop();
        main.run();
    }
    HeadlessMainExecutor main;
    main.post([] { throw std::runtime_error("menu failed"); });
    main.post([&] { main.stop(); });
    main.run();
    ASSERT_EQ(log.matching("menu failed").size(), 1u);
    EXPECT_EQ(log.matching("menu failed")[0].message,
              "uncaught exception on the main thread: menu failed");
}

} // namespace
} // namespace zelto
