/*
 * Tests X11WindowControl, which lists, places, minimises and activates other applications' windows
 * on an X display. One group checks the pure conversion xWindowGeometry, which rounds a Rect to
 * X's integer geometry or refuses it. Another checks that, with no server reachable, every query
 * comes back empty and every command fails without throwing. The fixture tests start helper
 * applications under a window manager (ManagedDesktop) or on a bare server (BareDesktop), then
 * compare the control's answers, and the capture fixture's content frames, against what was asked.
 * Where the manager acts asynchronously the test polls with eventually.
 */
#include "host/platform/x11/X11WindowControl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/host/platform/x11/XDesktopFixture.h"

namespace zelto {
namespace {

using test::BareDesktop;
using test::ManagedDesktop;

// Not-a-number and infinite coordinates must be refused before any rounding or cast.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(XWindowGeometryTest, FramesXCannotTakeAreRefusedBeforeConversion) {
    struct Case {
        Rect frame;
        std::optional<XWindowGeometry> expected;
    };
    // Values round to the nearest integer, with halves upward: 10.4 gives 10, 19.6 gives 20, 399.5
    // gives 400 and 300.49 gives 300. X and y must fit -32768..32767 and width and height 1..32767
    // after rounding. So 0.4 (rounds to 0), 32768, -32769, 70000 and 1e300 are refused, while
    // 32767 and -32768 are taken.
    const Case cases[] = {
        {{0, 80, 1280, 640}, XWindowGeometry{0, 80, 1280, 640}},
        {{10.4, 19.6, 399.5, 300.49}, XWindowGeometry{10, 20, 400, 300}},
        {{-32768, 32767, 1, 32767}, XWindowGeometry{-32768, 32767, 1, 32767}},
        {{kNaN, 0, 100, 100}, std::nullopt},
        {{0, kNaN, 100, 100}, std::nullopt},
        {{0, 0, kInf, 100}, std::nullopt},
        {{0, 0, 100, -kInf}, std::nullopt},
        {{0, 0, 0, 100}, std::nullopt},
        {{0, 0, 100, 0.4}, std::nullopt},
        {{0, 0, -100, 100}, std::nullopt},
        {{0, 0, 32768, 100}, std::nullopt},
        {{0, 0, 70000, 100}, std::nullopt},
        {{32768, 0, 100, 100}, std::nullopt},
        {{0, -32769, 100, 100}, std::nullopt},
        {{1e300, 0, 100, 100}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xWindowGeometry(c.frame), c.expected)
            << c.frame.x << "," << c.frame.y << " " << c.frame.width << "x" << c.frame.height;
}

TEST(X11WindowControlTest, WithoutAServerEveryCallAnswersNothing) {
    // No server is expected at display 9999, so every call below runs with no connection.
    auto control = X11WindowControl::forDisplay(":9999");
    EXPECT_FALSE(control->windowFrame(0x400001));
    EXPECT_TRUE(control->listWindows().empty());
    EXPECT_TRUE(control->applicationWindows(getpid()).empty());
    EXPECT_FALSE(control->focusedWindow(getpid()));
    EXPECT_FALSE(control->mainWindow(getpid()));
    EXPECT_FALSE(control->setWindowFrame(0x400001, Rect{0, 0, 10, 10}));
    EXPECT_FALSE(control->setMinimized(0x400001, true));
    EXPECT_TRUE(control->screens().empty());
    EXPECT_FALSE(control->frontmostPID());
    // Activation returns nothing; it only has to return without failing.
    control->activate(getpid());
}

TEST_F(ManagedDesktop, WindowsAreListedFrontToBackWithOwnerTitleAndTheContentsFrame) {
    auto& first = app("ZeltoFirst", "First", {{400, 300, 100, 120, 0x336699}});
    // The title holds non-ASCII UTF-8 bytes, checked to come back unchanged in the window titles.
    auto& second = app("ZeltoSecond", "Second \xE2\x9C\x93",
                       {{300, 200, 600, 300, 0x993366}, {200, 150, 700, 500, 0x669933}});
    // Front to back. The window manager lists a window it takes in a moment before it has
    // stacked it where it goes (the window mapped last, in front): wait until it has.
    std::vector<std::uint32_t> order;
    // The index of id in order, or order.size() when it is absent, so an absent window compares as
    // last.
    auto position = [&](std::uint32_t id) {
        return std::find(order.begin(), order.end(), id) - order.begin();
    };
    EXPECT_TRUE(test::eventually([&] {
        order.clear();
        for (const auto& w : control_->listWindows())
            order.push_back(w.windowID);
        // The first application's window must be listed at all; the second application's later
        // window must be ahead of its earlier one, and both ahead of the first application.
        return position(first.window()) < static_cast<long>(order.size()) &&
               position(second.windows()[1]) < position(second.windows()[0]) &&
               position(second.windows()[0]) < position(first.window());
    })) << "front to back:\n"
        << describeList();
    bool firstListed = false;
    for (const auto& w : control_->listWindows()) {
        if (w.windowID != first.window())
            continue;
        firstListed = true;
        EXPECT_EQ(w.ownerPID, first.pid());
        // Layer 0 is expected for an ordinary application window.
        EXPECT_EQ(w.layer, 0);
        EXPECT_EQ(w.title, "First");
        EXPECT_TRUE(w.isOnScreen);
        // Bounds are the 400x300 content size the application asked for, without any decoration
        // the manager adds.
        EXPECT_EQ(w.bounds.width, 400);
        EXPECT_EQ(w.bounds.height, 300);
        // One meaning of "frame" everywhere: the window list, the content lists (and so the
        // window captures, which deliver the same area).
        EXPECT_EQ(std::optional<Rect>(w.bounds), control_->windowFrame(w.windowID));
        EXPECT_EQ(std::optional<Rect>(w.bounds), contentFrame(w.windowID));
    }
    EXPECT_TRUE(firstListed);

    const auto windows = control_->applicationWindows(second.pid());
    ASSERT_EQ(windows.size(), 2u);
    // Per-application windows also come front first: the window mapped last leads.
    EXPECT_EQ(windows[0].windowID, second.windows()[1]);
    // Each window's title is the application's title followed by its number, counted from 1.
    EXPECT_EQ(windows[0].title, "Second \xE2\x9C\x93 2");
    EXPECT_EQ(windows[1].title, "Second \xE2\x9C\x93 1");
    EXPECT_FALSE(windows[0].minimized);
    EXPECT_EQ(windows[0].frame, control_->windowFrame(second.windows()[1]));
    // The test process owns no windows, so its list is empty.
    EXPECT_TRUE(control_->applicationWindows(getpid()).empty()) << "the test itself has none";

    // The window mapped last is active and in front: focused and main window of its process.
    EXPECT_TRUE(test::eventually(
        [&] { return control_->focusedWindow(second.pid()) == second.windows()[1]; }));
    EXPECT_EQ(control_->mainWindow(second.pid()), second.windows()[1]);
    EXPECT_EQ(control_->frontmostPID(), second.pid());
    // The first application is not focused, yet its only window remains its main window.
    EXPECT_FALSE(control_->focusedWindow(first.pid()));
    EXPECT_EQ(control_->mainWindow(first.pid()), first.window());
    // Pid 0 owns no window, so there is no main window.
    EXPECT_FALSE(control_->mainWindow(0));
}

TEST_F(ManagedDesktop, AFittedWindowTakesItsFrameAndIsPutBack) {
    const auto screens = control_->screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].frame, (Rect{0, 0, 1280, 800}));
    EXPECT_TRUE(screens[0].isMain);
    // The visible frame may be smaller than the screen where the manager reserves space, but must
    // stay inside the 1280x800 screen and be non-empty.
    const Rect& visible = screens[0].visibleFrame;
    EXPECT_GE(visible.x, 0);
    EXPECT_GE(visible.y, 0);
    EXPECT_LE(visible.x + visible.width, 1280);
    EXPECT_LE(visible.y + visible.height, 800);
    EXPECT_GT(visible.width * visible.height, 0);

    auto& fitted = app("ZeltoFit", "Fit me", {{400, 300, 300, 200, 0x336699}});
    const auto original = control_->windowFrame(fitted.window());
    ASSERT_TRUE(original);
    ASSERT_EQ(original->width, 400);

    // Aspect 2.0 on a 1280x800 area: 1280x640.
    const Rect target{0, 80, 1280, 640};
    ASSERT_TRUE(control_->setWindowFrame(fitted.window(), target));
    EXPECT_TRUE(frameBecomes(fitted.window(), target))
        << "now at " << control_->windowFrame(fitted.window())->x << ","
        << control_->windowFrame(fitted.window())->y << " "
        << control_->windowFrame(fitted.window())->width << "x"
        << control_->windowFrame(fitted.window())->height;
    // The capture side reports the same frame as the control.
    EXPECT_EQ(contentFrame(fitted.window()), target);

    ASSERT_TRUE(control_->setWindowFrame(fitted.window(), *original));
    EXPECT_TRUE(frameBecomes(fitted.window(), *original));

    // Refused geometry leaves the window where it is.
    EXPECT_FALSE(control_->setWindowFrame(fitted.window(), Rect{kNaN, 0, 500, 500}));
    EXPECT_FALSE(control_->setWindowFrame(fitted.window(), Rect{0, 0, 1e9, 500}));
    // A quiet moment: a request that went out anyway would have moved the window by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(control_->windowFrame(fitted.window()), original);
}

TEST_F(ManagedDesktop, AResizeByTheUserIsSeen) {
    auto& window = app("ZeltoResize", "Resize me", {{400, 300, 300, 200, 0x336699}});
    // Another client asks, as a user's drag makes the window manager do.
    test::XSession other(display_);
    // Width and height in the order the value mask's bits require.
    const std::uint32_t size[] = {520, 330};
    xcb_configure_window(other.get(), window.window(),
                         XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    other.sync();
    // The new size must be picked up from the server, since this control sent no request of its
    // own.
    EXPECT_TRUE(test::eventually([&] {
        const auto frame = control_->windowFrame(window.window());
        return frame && frame->width == 520 && frame->height == 330;
    }));
}

TEST_F(ManagedDesktop, AMinimisedWindowIsRestoredAndItsApplicationActivated) {
    auto& target = app("ZeltoTarget", "Target", {{400, 300, 100, 100, 0x336699}});
    auto& other = app("ZeltoOther", "Other", {{400, 300, 600, 300, 0x993366}});
    // The other application is made frontmost first, so that the later activation of the target
    // has a visible effect.
    control_->activate(other.pid());
    ASSERT_TRUE(test::eventually([&] { return control_->frontmostPID() == other.pid(); }));

    ASSERT_TRUE(control_->setMinimized(target.window(), true));
    ASSERT_TRUE(test::eventually([&] {
        const auto w = appWindow(target.pid(), target.window());
        return w && w->minimized;
    }));
    for (const auto& w : control_->listWindows()) {
        if (w.windowID == target.window()) {
            // A minimised window is still listed, but not as on screen.
            EXPECT_FALSE(w.isOnScreen);
        }
    }
    EXPECT_EQ(control_->mainWindow(target.pid()), target.window()) << "minimised, still its own";

    ASSERT_TRUE(control_->setMinimized(target.window(), false));
    control_->activate(target.pid());
    EXPECT_TRUE(test::eventually([&] {
        const auto w = appWindow(target.pid(), target.window());
        return w && !w->minimized && control_->frontmostPID() == target.pid() &&
               control_->focusedWindow(target.pid()) == target.window();
    }));
    // Restoring a window that is already shown still counts as success.
    EXPECT_TRUE(control_->setMinimized(target.window(), false)) << "restoring a shown window";

    // By the identifier the content lists give applications (their windows' class).
    EXPECT_TRUE(control_->activateApplication("ZeltoOther"));
    EXPECT_TRUE(test::eventually([&] { return control_->frontmostPID() == other.pid(); }));
    // A class with no running application cannot be activated.
    EXPECT_FALSE(control_->activateApplication("ZeltoNotRunning"));
}

TEST_F(ManagedDesktop, CallsOnAVanishedWindowAnswerNothing) {
    auto& gone = app("ZeltoGone", "Gone", {{200, 100, 10, 10, 0x336699}});
    const auto id = gone.window();
    const auto pid = gone.pid();
    gone.stop();
    // The window's disappearance may lag the application's stop, so the test waits until its frame
    // is gone.
    ASSERT_TRUE(test::eventually([&] { return !control_->windowFrame(id); }));
    EXPECT_FALSE(control_->setWindowFrame(id, Rect{0, 0, 100, 100}));
    EXPECT_FALSE(control_->setMinimized(id, true));
    EXPECT_FALSE(control_->setMinimized(id, false));
    EXPECT_TRUE(control_->applicationWindows(pid).empty());
    EXPECT_FALSE(control_->mainWindow(pid));
    EXPECT_FALSE(control_->focusedWindow(pid));
    // Activating a pid with no windows must return without failing.
    control_->activate(pid);
    for (const auto& w : control_->listWindows())
        EXPECT_NE(w.windowID, id);
}

TEST_F(BareDesktop, WithoutAWindowManagerTheHostPlacesHidesAndFocusesItself) {
    auto& window = app("ZeltoBare", "Bare", {{400, 300, 100, 100, 0x336699}});
    // Without a manager the window keeps exactly the requested position 100,100 and size 400x300,
    // with no decoration added.
    EXPECT_EQ(control_->windowFrame(window.window()), (Rect{100, 100, 400, 300}));
    const auto screens = control_->screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].visibleFrame, screens[0].frame) << "no work area without a manager";

    ASSERT_TRUE(control_->setWindowFrame(window.window(), Rect{0, 80, 1280, 640}));
    // With no manager in between, the new frame holds immediately, without polling.
    EXPECT_EQ(control_->windowFrame(window.window()), (Rect{0, 80, 1280, 640}));

    ASSERT_TRUE(control_->setMinimized(window.window(), true));
    // The minimised state is read back at once, again with no manager to wait for.
    auto w = appWindow(window.pid(), window.window());
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->minimized);
    ASSERT_TRUE(control_->setMinimized(window.window(), false));
    w = appWindow(window.pid(), window.window());
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->minimized);

    control_->activate(window.pid());
    EXPECT_TRUE(test::eventually([&] { return control_->frontmostPID() == window.pid(); }));
    EXPECT_EQ(control_->focusedWindow(window.pid()), window.window());
}

} // namespace
} // namespace zelto
