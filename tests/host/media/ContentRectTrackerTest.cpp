// The content-rectangle tracker on its own: what counts as a move or a resize, the union of an
// application's windows, what readers see, and the looks it makes once a second, over a fake
// window manager and a clock the test moves.
#include "host/media/ContentRectTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/FakeTimerSource.h"
#include "tests/support/FakeWindowControl.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Change = ContentRectTracker::Change;

// Each case compares a looked-up rectangle with the current 1280×640. A side that differs by more
// than 8 is a resize (1288.5 is 8.5 wider). A side that differs by exactly 8, or a new origin
// alone, is a move. A missing, empty, negative or non-finite rectangle is no change at all.
TEST(ContentRectTrackerRules, ASideChangedByMoreThanEightPointsIsAResizeAnythingElseAMove) {
    const Rect current{0, 0, 1280, 640};
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::optional<Rect> seen;
        Change change;
    };
    const Case cases[] = {
        {"nothing seen (the window is gone)", std::nullopt, Change::none},
        {"the same rectangle", current, Change::none},
        {"a drag", Rect{10, 20, 1280, 640}, Change::moved},
        {"8 points wider", Rect{0, 0, 1288, 640}, Change::moved},
        {"8 points narrower and lower", Rect{0, 0, 1272, 632}, Change::moved},
        {"8.5 points wider", Rect{0, 0, 1288.5, 640}, Change::resized},
        {"9 points lower", Rect{0, 0, 1280, 631}, Change::resized},
        {"moved and resized", Rect{50, 50, 600, 400}, Change::resized},
        {"no width", Rect{0, 0, 0, 640}, Change::none},
        {"a negative height", Rect{0, 0, 1280, -640}, Change::none},
        {"a coordinate not a number", Rect{nan, 0, 1280, 640}, Change::none},
        {"an endless side", Rect{0, 0, inf, 640}, Change::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContentRectTracker::compare(current, c.seen), c.change) << c.what;
}

// For pid 50, window 22 is off screen and window 23 has 3 where the others have 0, so only windows
// 20 and 21 count. x runs from 10 to 280 and y from 20 to 359, giving 270×339. Adding pid 60's
// window stretches x to −40 and y to 520, giving 320×500.
TEST(ContentRectTrackerRules, TheUnionTakesTheOnScreenOrdinaryWindowsOfTheProcesses) {
    const std::vector<ListedWindow> windows = {
        {20, 50, 0, Rect{10, 20, 90, 50}, "a", true},
        {21, 50, 0, Rect{200, 300, 80, 59}, "b", true},
        {22, 50, 0, Rect{900, 700, 50, 50}, "hidden", false},
        {23, 50, 3, Rect{0, 0, 1280, 30}, "a panel", true},
        {30, 60, 0, Rect{-40, 500, 20, 20}, "another", true},
    };
    struct Case {
        const char* what;
        std::vector<std::int32_t> pids;
        std::optional<Rect> all;
    };
    const Case cases[] = {
        {"one process", {50}, Rect{10, 20, 270, 339}},
        {"one window", {60}, Rect{-40, 500, 20, 20}},
        {"two processes", {50, 60}, Rect{-40, 20, 320, 500}},
        {"a process without windows", {70}, std::nullopt},
        {"no process", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContentRectTracker::unionOf(windows, c.pids), c.all) << c.what;
    // No listed windows gives no union, even for a process that was asked for.
    EXPECT_EQ(ContentRectTracker::unionOf({}, {50}), std::nullopt);
}

// The tracker posts its reports on the queue and writes `reported` there. The destructor stops the
// tracker on that queue before any member is destroyed, so no timer is left pending.
struct TrackerFixture {
    std::shared_ptr<test::FakeWindowControl> windows = std::make_shared<test::FakeWindowControl>();
    std::shared_ptr<test::FakeTimerSource> timers = std::make_shared<test::FakeTimerSource>();
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::vector<Change> reported; // on the queue
    SerialQueue queue{"test.rects"};
    ContentRectTracker tracker{windows, timers, queue, owner,
                               [this](Change change) { reported.push_back(change); }};

    ~TrackerFixture() {
        queue.sync([&] { tracker.stop(); });
    }
    // Runs `f` synchronously on the tracker's queue and hands back its result.
    template <class F> auto on(F f) { return queue.sync(f); }
    // `reported` is only touched on the queue, so it is copied out through the queue.
    std::vector<Change> reports() {
        return on([&] { return reported; });
    }
};

TEST(ContentRectTracker, ReadersSeeTheTargetsRectangleOrEachUsablePictureWhenTheMappingFollowsIt) {
    TrackerFixture f;
    f.windows->addWindow(test::FakeWindow{7, 42, Rect{100, 100, 400, 300}, "Notes"});
    const Rect resolved{0, 0, 1280, 640};
    const Rect picture{10, 20, 300, 400};

    // With false, readers see the resolved rectangle whatever pictures arrive.
    f.on([&] { f.tracker.reset(resolved, false); });
    EXPECT_EQ(f.tracker.published(), resolved);
    f.on([&] { f.tracker.pictureTaken(picture); });
    EXPECT_EQ(f.tracker.published(), resolved) << "a window's rectangle is its own";

    // With true, readers see the latest picture with a nonzero size.
    f.on([&] { f.tracker.reset(resolved, true); });
    EXPECT_EQ(f.tracker.published(), resolved) << "until the first picture";
    f.on([&] { f.tracker.pictureTaken(picture); });
    EXPECT_EQ(f.tracker.published(), picture);
    f.on([&] { f.tracker.pictureTaken(Rect{0, 0, 0, 0}); });
    EXPECT_EQ(f.tracker.published(), picture) << "an empty picture says nothing";

    // A look that finds the window moved changes the rectangle, not what readers see.
    f.on([&] { f.tracker.start({7, {}}); });
    // Window 7's 400×300 differs from 1280×640 by far more than 8, so this counts as a resize.
    EXPECT_EQ(f.on([&] { return f.tracker.refresh(); }), Change::resized);
    EXPECT_EQ(f.on([&] { return f.tracker.rect(); }), (Rect{100, 100, 400, 300}));
    EXPECT_EQ(f.tracker.published(), picture);
}

// The look happens after a full second, not at 999 ms. A changed origin alone is reported as
// moved, and the same rectangle found again is not reported.
TEST(ContentRectTracker, LooksEverySecondAtTheWindowThenTheProcessesWindowsUntilStopped) {
    TrackerFixture f;
    f.windows->addWindow(test::FakeWindow{7, 42, Rect{0, 0, 1280, 640}, "main"});
    f.windows->addWindow(test::FakeWindow{8, 42, Rect{600, 100, 200, 100}, "tool"});
    f.on([&] {
        f.tracker.reset(Rect{0, 0, 1280, 640}, false);
        f.tracker.start({7, {42}});
    });

    f.windows->moveWindow(7, Rect{0, 100, 1280, 640});
    f.timers->advance(999ms);
    EXPECT_TRUE(f.reports().empty());
    f.timers->advance(1ms);
    EXPECT_EQ(f.reports(), std::vector<Change>{Change::moved});
    EXPECT_EQ(f.tracker.published(), (Rect{0, 100, 1280, 640}));
    f.timers->advance(3s);
    EXPECT_EQ(f.reports().size(), 1u) << "an unchanged rectangle is not reported again";

    // The window gone: the union of the process's windows.
    f.windows->removeWindow(7);
    // With window 7 gone, the look falls back to pid 42's remaining window, 200×100, which counts
    // as a resize.
    f.timers->advance(1s);
    EXPECT_EQ(f.reports(), (std::vector<Change>{Change::moved, Change::resized}));
    EXPECT_EQ(f.tracker.published(), (Rect{600, 100, 200, 100}));

    // Stopping cancels the pending look, so later moves and clock advances report nothing, and
    // refresh itself returns none.
    f.on([&] { f.tracker.stop(); });
    EXPECT_EQ(f.timers->pending(), 0u);
    f.windows->moveWindow(8, Rect{0, 0, 50, 50});
    f.timers->advance(5s);
    EXPECT_EQ(f.reports().size(), 2u);
    EXPECT_EQ(f.on([&] { return f.tracker.refresh(); }), Change::none) << "stopped";

    // A window's own stream does not fall back on other windows.
    f.on([&] { f.tracker.start({7, {}}); });
    // With no pids to fall back on and window 7 gone, the look finds nothing and reports nothing.
    f.timers->advance(1s);
    EXPECT_EQ(f.reports().size(), 2u);
}

#if ZELTO_DEBUG_CHECKS
// The session's calls run on the session's queue, whether that queue has a thread of its own or
// is a strand of the pool: made from anywhere else, each aborts naming itself and the queue.
TEST(ContentRectTrackerDeathTest, TheSessionsCallsAbortOffTheSessionsQueue) {
    // The queues run threads of their own, so each death check re-runs the test in a fresh
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string elsewhere = "\", but was called from a thread of no queue";
    for (const auto kind : {SerialQueue::Kind::thread, SerialQueue::Kind::pooled}) {
        SerialQueue queue("zelto.test.session", kind);
        ContentRectTracker tracker(std::make_shared<test::FakeWindowControl>(),
                                   std::make_shared<test::FakeTimerSource>(), queue,
                                   std::make_shared<int>(0), [](Change) {});
        queue.sync([&] { tracker.reset(Rect{0, 0, 100, 100}, false); });
        // published may be read from any thread.
        EXPECT_EQ(tracker.published(), (Rect{0, 0, 100, 100})) << "any thread";
        // The message names the call and the queue, and says that the caller is on no queue.
        EXPECT_DEATH(tracker.refresh(),
                     "refresh runs only on queue \"zelto.test.session" + elsewhere);
        EXPECT_DEATH(tracker.pictureTaken(Rect{0, 0, 50, 50}),
                     "pictureTaken runs only on queue \"zelto.test.session" + elsewhere);
        EXPECT_DEATH(tracker.start({7, {}}),
                     "start runs only on queue \"zelto.test.session" + elsewhere);
    }
}
#endif

} // namespace
} // namespace zelto
