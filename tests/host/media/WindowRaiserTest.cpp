/*
 * Tests WindowRaiser against FakeWindowControl and FakeMainExecutor. unminimize picks a process's
 * windows by trimmed title, activate brings the process forward on the main thread, and raise
 * combines the two unless the process is already frontmost or the pid is 0. The fakes record
 * requests as strings such as "setMinimized:2:0" and "activate:42".
 */
#include "host/media/WindowRaiser.h"

#include <gtest/gtest.h>

#include "tests/support/FakeMainExecutor.h"
#include "tests/support/FakeWindowControl.h"

namespace zelto {
namespace {

using test::FakeMainExecutor;
using test::FakeWindow;
using test::FakeWindowControl;

constexpr std::int32_t kRaisedAppPid = 42;

// A 300 x 200 window of kRaisedAppPid that starts out minimised.
FakeWindow minimised(std::uint32_t id, std::string title) {
    FakeWindow w{id, kRaisedAppPid, Rect{0, 0, 300, 200}, std::move(title)};
    w.minimized = true;
    return w;
}

// Window 2's title ends in an em space, so trimming has to cover Unicode white space as well as
// ASCII, on both the request and the window title. A title match restores its window even when it
// is not minimised (window 4). With no title or no match, only the minimised windows of this
// process get a request, never the foreign window 3.
TEST(WindowRaiserUnminimize, ByTrimmedTitleElseEveryMinimisedWindow) {
    struct Case {
        const char* what;
        std::string title;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"the titled window only", "Report", {"setMinimized:2:0"}},
        {"white space and line breaks around either title do not count",
         " \tReport\n",
         {"setMinimized:2:0"}},
        {"a title matched although the window is not minimised", "Plain", {"setMinimized:4:0"}},
        {"no title: every minimised window", "", {"setMinimized:1:0", "setMinimized:2:0"}},
        {"an unknown title: every minimised window",
         "Gone",
         {"setMinimized:1:0", "setMinimized:2:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindowControl windows;
        windows.addWindow(minimised(1, "Notes"));
        windows.addWindow(minimised(2, "Report\u2003"));
        FakeWindow foreign = minimised(3, "Report"); // another process's
        foreign.pid = kRaisedAppPid + 1;
        windows.addWindow(foreign);
        windows.addWindow(FakeWindow{4, kRaisedAppPid, Rect{0, 0, 300, 200}, "Plain"});
        WindowRaiser::unminimize(windows, kRaisedAppPid, c.title);
        EXPECT_EQ(windows.calls.calls(), c.expected);
    }
}

TEST(WindowRaiserUnminimize, AnApplicationWithoutWindowsIsLeftAlone) {
    FakeWindowControl windows;
    windows.addWindow(FakeWindow{3, kRaisedAppPid + 1, Rect{0, 0, 300, 200}, "x"});
    WindowRaiser::unminimize(windows, kRaisedAppPid, "");
    EXPECT_EQ(windows.calls.count(), 0u);
}

// The first activate comes from the test thread, so it is only posted. runPending then runs it and
// the posted lambda. The lambda's activate is already on the main thread, so it runs in place
// without posting, which is why posted() stays at 2 and both activations appear in order.
TEST(WindowRaiserActivate, RunsAtOnceOnTheMainThreadElseIsPosted) {
    auto windows = std::make_shared<FakeWindowControl>();
    FakeMainExecutor main;
    WindowRaiser::activate(windows, main, kRaisedAppPid);
    EXPECT_EQ(windows->calls.count(), 0u) << "posted, not run on the caller's thread";
    EXPECT_EQ(main.posted(), 1);
    main.post([&] { WindowRaiser::activate(windows, main, kRaisedAppPid + 1); });
    EXPECT_EQ(main.runPending(), 2);
    EXPECT_EQ(main.posted(), 2) << "on the main thread it runs in place";
    EXPECT_EQ(windows->calls.calls(), (std::vector<std::string>{"activate:42", "activate:43"}));
}

// raise is called from a posted task so that it runs on the main thread. If the frontmost process
// is the pid, or the pid is 0, nothing happens. Otherwise the given window is unminimised before
// activation, and with no window id only activation happens.
TEST(WindowRaiserRaise, FrontmostOrNoProcessDoesNothingElseUnminimiseThenActivate) {
    struct Case {
        const char* what;
        std::optional<std::int32_t> frontmost;
        std::int32_t pid;
        std::optional<std::uint32_t> window;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"already in front", kRaisedAppPid, kRaisedAppPid, 1u, {}},
        {"another application in front", 7, kRaisedAppPid, 1u, {"setMinimized:1:0", "activate:42"}},
        {"nobody in front", std::nullopt, kRaisedAppPid, 1u, {"setMinimized:1:0", "activate:42"}},
        {"no window known: activation only", 7, kRaisedAppPid, std::nullopt, {"activate:42"}},
        {"no process", 7, 0, 1u, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto windows = std::make_shared<FakeWindowControl>();
        windows->addWindow(minimised(1, "Notes"));
        windows->setFrontmost(c.frontmost);
        FakeMainExecutor main;
        main.post([&] { WindowRaiser::raise(windows, main, c.pid, c.window, "Notes"); });
        main.runPending();
        EXPECT_EQ(windows->calls.calls(), c.expected);
    }
}

} // namespace
} // namespace zelto
