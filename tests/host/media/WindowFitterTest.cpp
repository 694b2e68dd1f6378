/*
 * Tests WindowFitter's pure helpers and its fit against a FakeWindowControl that records each
 * request as text such as "setFrame:7:0,0,1280,640". fittedFrame turns a screen's visible area,
 * the window's current frame, the client's aspect and a scale into a target rectangle. isPlaceable
 * limits frames to 16-bit positions and sizes. screenContaining picks the screen from the window's
 * centre, and findWindow and frontWindow choose which window of a process to act on. fit is
 * checked to use the screen holding the window's centre and to return the computed frame, and to
 * send nothing when that frame is unplaceable or there is no screen.
 */
#include "host/media/WindowFitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/FakeWindowControl.h"

namespace zelto {
namespace {

using test::FakeWindow;
using test::FakeWindowControl;

// Process id that owns the windows the fitter acts on; the findWindow cases also add a window
// under kFittedAppPid + 1, and that window must never be chosen.
constexpr std::int32_t kFittedAppPid = 42;

// A rectangle of the given size centred on (x, y).
Rect centredAt(double x, double y, double width, double height) {
    // x and y are the top-left corner, so half of each side is taken off the centre:
    // centredAt(700, 500, 800, 600) is {300, 200, 800, 600}.
    return Rect{x - width / 2, y - height / 2, width, height};
}

// Compares field by field with EXPECT_DOUBLE_EQ, so products such as 1512 * 0.3 match within a few
// ulps instead of needing exact binary equality, and a failure names the field that is wrong.
void expectRect(const Rect& actual, const Rect& expected) {
    EXPECT_DOUBLE_EQ(actual.x, expected.x);
    EXPECT_DOUBLE_EQ(actual.y, expected.y);
    EXPECT_DOUBLE_EQ(actual.width, expected.width);
    EXPECT_DOUBLE_EQ(actual.height, expected.height);
}

TEST(WindowFitterFrame, WorkedExamplesAndLimits) {
    const Rect laptop{0, 25, 1512, 944};
    struct Case {
        const char* what;
        Rect visible;
        Rect current;
        double aspect;
        double scale;
        Rect expected;
    };
    // At aspect 2.0 the 1512-wide area gives 1512 x 756, which fits in its 944 height; centred on
    // (700, 500) it would start at x -56, so it is pushed to 0, while y 500 - 378 = 122 already
    // lies inside. At scale 0.1 the floor of 0.2 gives 302.4, which is raised to 320 wide and 160
    // high around the same centre. For aspect 0.5 the height binds, giving 944 high and 472 wide;
    // y 28 would end at 972, past 25 + 944, so it moves up to 25.
    const Case cases[] = {
        {"aspect 2.0 at full scale: as wide as the area, pushed to its left edge",
         laptop,
         centredAt(700, 500, 800, 600),
         2.0,
         1.0,
         {0, 122, 1512, 756}},
        {"scale 0.3 keeps the centre, unrounded",
         laptop,
         centredAt(700, 500, 800, 600),
         2.0,
         0.3,
         {700 - 453.6 / 2, 500 - 226.8 / 2, 1512 * 0.3, 1512 * 0.3 / 2}},
        {"scale below 0.2 counts as 0.2, then the 320 minimum",
         laptop,
         centredAt(700, 500, 800, 600),
         2.0,
         0.1,
         {540, 420, 320, 160}},
        {"scale above 1.0 counts as 1.0",
         laptop,
         centredAt(700, 500, 800, 600),
         2.0,
         1.7,
         {0, 122, 1512, 756}},
        {"a 400 x 300 window to aspect 2.0 on 1280 x 800",
         Rect{0, 0, 1280, 800},
         Rect{100, 100, 400, 300},
         2.0,
         1.0,
         {0, 0, 1280, 640}},
        {"a tall client is limited by the height",
         laptop,
         centredAt(700, 500, 800, 600),
         0.5,
         1.0,
         {464, 25, 472, 944}},
        {"a window near the bottom right is pushed inside",
         Rect{0, 0, 1280, 800},
         Rect{1200, 700, 400, 300},
         2.0,
         0.5,
         {640, 480, 640, 320}},
        {"a second screen to the right",
         Rect{1920, 0, 1280, 1024},
         Rect{2000, 100, 600, 400},
         16.0 / 9.0,
         1.0,
         {1920, 0, 1280, 720}},
    };
    // Bottom-right case: 640 x 320 around the centre (1400, 850) would end at x 1720 and y 1010,
    // so it moves back to x 1280 - 640 = 640 and y 800 - 320 = 480. On the second screen the 16:9
    // frame is 1280 x 720, and its x of 1660 is raised to that screen's left edge at 1920.
    for (const auto& c : cases) {
        // Every case runs in one loop, so the description tags any failure with the row it came
        // from.
        SCOPED_TRACE(c.what);
        expectRect(WindowFitter::fittedFrame(c.visible, c.current, c.aspect, c.scale), c.expected);
    }
}

// Each field is checked alone: x and y must lie in -32768..32767, and width and height in
// 1..32767, all finite and not NaN. The rows at -32769, 32768, 0.5 and 0 each sit just outside one
// bound. The far edge is not checked: y 32767 with height 1 ends at 32768 and is still accepted.
TEST(WindowFitterFrame, PlaceableFramesFitSixteenBitPositionsAndSizes) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Rect frame;
        bool placeable;
    };
    const Case cases[] = {
        {{0, 0, 1280, 640}, true},      {{-32768, 32767, 32767, 1}, true},
        {{-32769, 0, 100, 100}, false}, {{0, 32768, 100, 100}, false},
        {{0, 0, 32768, 100}, false},    {{0, 0, 100, 0.5}, false},
        {{0, 0, 100, 0}, false},        {{std::nan(""), 0, 100, 100}, false},
        {{0, 0, inf, 100}, false},      {{0, -inf, 100, 100}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(FakeWindowControl::describe(c.frame));
        EXPECT_EQ(WindowFitter::isPlaceable(c.frame), c.placeable);
    }
}

// Two screens side by side. The main one is 1280 x 800 with its whole frame visible. The one to
// its right is 1920 x 1080, and its visible area starts 30 points down and is 1050 high. Window 7
// of kFittedAppPid starts on the first screen.
struct FitFixture {
    FakeWindowControl windows;
    FitFixture() {
        windows.setScreens(
            {ScreenArea{Rect{0, 0, 1280, 800}, Rect{0, 0, 1280, 800}, true},
             ScreenArea{Rect{1280, 0, 1920, 1080}, Rect{1280, 30, 1920, 1050}, false}});
        windows.addWindow(FakeWindow{7, kFittedAppPid, Rect{100, 100, 400, 300}, "editor"});
    }
};

TEST(WindowFitterFit, PlacesTheWindowOnTheScreenThatHoldsItsCentre) {
    FitFixture f;
    const auto first = WindowFitter::fit(f.windows, 7, Rect{100, 100, 400, 300}, 2.0, 1.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Rect{0, 0, 1280, 640}));
    // Exactly one recorded setFrame shows fit asks once and makes no other request, and
    // window(7)->frame shows the fake applied that request.
    EXPECT_EQ(f.windows.calls.calls(), std::vector<std::string>{"setFrame:7:0,0,1280,640"});
    EXPECT_EQ(f.windows.window(7)->frame, (Rect{0, 0, 1280, 640}));

    // On the second screen its visible area (below a 30-point panel) is used.
    const auto second = WindowFitter::fit(f.windows, 7, Rect{2000, 500, 400, 300}, 2.0, 1.0);
    ASSERT_TRUE(second);
    // Centre (2200, 650) lies on the second screen, whose 1920-wide visible area gives 1920 x 960.
    // x 1240 is raised to 1280, and y 170 would end at 1130, past 30 + 1050, so it moves up to
    // 120.
    EXPECT_EQ(*second, (Rect{1280, 120, 1920, 960}));
}

// With setAcceptFrames(false) the fake turns the request down, yet fit still returns the frame it
// asked for: the result is the target, not proof that the window moved.
TEST(WindowFitterFit, ARefusedRequestStillAnswersTheTargetButNoScreenOrAnUnplaceableFrameDoNot) {
    FitFixture f;
    f.windows.setAcceptFrames(false);
    EXPECT_EQ(WindowFitter::fit(f.windows, 7, Rect{100, 100, 400, 300}, 2.0, 1.0),
              (Rect{0, 0, 1280, 640}));

    f.windows.setAcceptFrames(true);
    // Cleared so that the count below covers only the three unplaceable attempts.
    f.windows.calls.clear();
    // An endless aspect makes a window without height; a tiny one a window too tall to express.
    EXPECT_FALSE(WindowFitter::fit(f.windows, 7, Rect{100, 100, 400, 300},
                                   std::numeric_limits<double>::infinity(), 1.0));
    EXPECT_FALSE(WindowFitter::fit(f.windows, 7, Rect{100, 100, 400, 300}, 1e-9, 1.0));
    EXPECT_FALSE(WindowFitter::fit(f.windows, 7, Rect{100, 100, 400, 300}, std::nan(""), 1.0));
    EXPECT_EQ(f.windows.calls.count(), 0u) << "nothing unplaceable reaches the window manager";

    // An empty screen list leaves screenContaining with nothing, so fit answers nothing even for
    // an ordinary aspect.
    f.windows.setScreens({});
    EXPECT_FALSE(WindowFitter::fit(f.windows, 7, Rect{100, 100, 400, 300}, 2.0, 1.0));
}

// Each screen covers its frame as a half-open range, so x 100 belongs to the right screen, not the
// left. The window's centre decides, not where most of the window lies: {0, 0, 210, 10} has its
// centre at x 105. A centre outside every screen falls back to the main screen, and with no main
// screen to the first in the list.
TEST(WindowFitterScreens, CentreThenMainThenFirst) {
    const ScreenArea left{Rect{0, 0, 100, 100}, Rect{0, 0, 100, 100}, false};
    const ScreenArea right{Rect{100, 0, 100, 100}, Rect{100, 0, 100, 90}, true};
    const std::vector<ScreenArea> both{left, right};
    struct Case {
        const char* what;
        std::vector<ScreenArea> screens;
        Rect rect;
        std::optional<Rect> expectedFrame;
    };
    const Case cases[] = {
        {"centre on the left", both, Rect{10, 10, 20, 20}, left.frame},
        {"centre on the right, window mostly left", both, Rect{0, 0, 210, 10}, right.frame},
        {"the right edge belongs to the next screen", both, Rect{90, 0, 20, 10}, right.frame},
        {"centre off every screen: the main one", both, Rect{500, 500, 10, 10}, right.frame},
        {"no main screen: the first", {left}, Rect{500, 500, 10, 10}, left.frame},
        {"no screens", {}, Rect{10, 10, 20, 20}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto screen = WindowFitter::screenContaining(c.screens, c.rect);
        ASSERT_EQ(screen.has_value(), c.expectedFrame.has_value());
        if (screen) {
            EXPECT_EQ(screen->frame, *c.expectedFrame);
        }
    }
}

// The frame rows fit a score that adds the absolute differences of x, y, width and height from the
// target and must stay below 8. Row one gives 3 + 2 + 1 + 1.9 = 7.9 and matches; row two gives 4 +
// 2 + 1 + 1 = 8 and does not. The lowest score wins, a tie keeps the earlier window, and a window
// whose frame can't be read is skipped.
TEST(WindowFitterFind, FrameThenTitleThenFocusedMainOnlyFirst) {
    struct Case {
        const char* what;
        std::vector<FakeWindow> windows;
        std::optional<std::uint32_t> focused;
        std::optional<std::uint32_t> main;
        std::string title;
        std::optional<Rect> target;
        std::optional<std::uint32_t> expected;
    };
    const Rect target{100, 100, 400, 300};
    auto w = [](std::uint32_t id, Rect frame, std::string title = "") {
        return FakeWindow{id, kFittedAppPid, frame, std::move(title)};
    };
    auto unreadable = [](std::uint32_t id, Rect frame) {
        FakeWindow window{id, kFittedAppPid, frame, "x"};
        window.frameReadable = false;
        return window;
    };
    // With no frame match, the first window bearing the title wins. An empty title then takes the
    // focused window. A title that matches nothing goes to the main window, then the only window,
    // then the focused one, then the first. A main window id is returned even when no window is
    // listed.
    const Case cases[] = {
        {"a frame within 8 points wins over the title",
         {w(1, {0, 0, 50, 50}, "doc"), w(2, {103, 102, 401, 301.9}, "other")},
         1,
         1,
         "doc",
         target,
         2},
        {"a frame 8 points off does not match: the title decides",
         {w(1, {0, 0, 50, 50}, "doc"), w(2, {104, 102, 401, 301}, "other")},
         std::nullopt,
         std::nullopt,
         "doc",
         target,
         1},
        {"the closest frame wins",
         {w(1, {101, 100, 400, 300}), w(2, {100, 100, 400, 300})},
         std::nullopt,
         std::nullopt,
         "",
         target,
         2},
        {"on equal scores the earlier window wins",
         {w(1, {101, 100, 400, 300}), w(2, {99, 100, 400, 300})},
         std::nullopt,
         std::nullopt,
         "",
         target,
         1},
        {"windows whose frame cannot be read are not scored",
         {unreadable(1, target), w(2, {0, 0, 10, 10}, "doc")},
         std::nullopt,
         std::nullopt,
         "doc",
         target,
         2},
        {"the first window with the title",
         {w(1, {0, 0, 10, 10}, "a"), w(2, {0, 0, 20, 20}, "doc"), w(3, {0, 0, 30, 30}, "doc")},
         1,
         1,
         "doc",
         std::nullopt,
         2},
        {"an empty title takes the focused window",
         {w(1, {0, 0, 10, 10}, "a"), w(2, {0, 0, 20, 20}, "b")},
         2,
         1,
         "",
         std::nullopt,
         2},
        {"an unknown title falls back to the main window",
         {w(1, {0, 0, 10, 10}, "a"), w(2, {0, 0, 20, 20}, "b"), w(3, {0, 0, 20, 20}, "c")},
         2,
         3,
         "zzz",
         std::nullopt,
         3},
        {"then the only window",
         {w(1, {0, 0, 10, 10}, "a")},
         5,
         std::nullopt,
         "zzz",
         std::nullopt,
         1},
        {"then the focused one",
         {w(1, {0, 0, 10, 10}, "a"), w(2, {0, 0, 20, 20}, "b")},
         2,
         std::nullopt,
         "zzz",
         std::nullopt,
         2},
        {"then the first",
         {w(1, {0, 0, 10, 10}, "a"), w(2, {0, 0, 20, 20}, "b")},
         std::nullopt,
         std::nullopt,
         "zzz",
         std::nullopt,
         1},
        {"no windows but a main one", {}, std::nullopt, 9, "", target, 9},
        {"nothing at all", {}, std::nullopt, std::nullopt, "doc", target, std::nullopt},
        {"titles compare as canonically equal text",
         {w(1, {0, 0, 10, 10}, "a"), w(2, {0, 0, 10, 10}, "caf\xC3\xA9")},
         std::nullopt,
         std::nullopt,
         "cafe\xCC\x81",
         std::nullopt,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindowControl windows;
        for (const auto& window : c.windows)
            windows.addWindow(window);
        // Window 50 belongs to another process yet has the exact target frame and the case's
        // title, so it would win every row if windows were not filtered by process.
        windows.addWindow(FakeWindow{50, kFittedAppPid + 1, target, c.title}); // another process's
        windows.setFocused(kFittedAppPid, c.focused);
        windows.setMain(kFittedAppPid, c.main);
        // The last row's two titles differ byte for byte but are canonically equivalent Unicode,
        // so a plain byte comparison would not match them.
        EXPECT_EQ(WindowFitter::findWindow(windows, kFittedAppPid, c.title, c.target), c.expected);
    }
}

// Only windows of the process on layer 0 that are at least 100 x 60 (inclusive) count. Among
// those, being on screen beats being off screen whatever the size, and then the larger area wins.
// 200 x 100 and 100 x 200 tie, and the earlier one is kept; an empty title is returned as it is.
TEST(WindowFitterFront, OrdinaryWindowsOfTheProcessOnScreenFirstThenLargest) {
    using Main = WindowFitter::MainWindow;
    struct Case {
        const char* what;
        std::vector<FakeWindow> windows;
        std::optional<Main> expected;
    };
    auto w = [](std::uint32_t id, double width, double height, bool onScreen = true,
                std::string title = "t", std::int32_t layer = 0, std::int32_t pid = kFittedAppPid) {
        // The fifth and sixth FakeWindow fields here are the layer and the on-screen flag, in the
        // same order the session fixture reads them.
        FakeWindow window{id, pid, Rect{0, 0, width, height}, std::move(title), layer, onScreen};
        return window;
    };
    const Case cases[] = {
        {"windows below 100 x 60 do not count", {w(1, 99, 600), w(2, 600, 59.9)}, std::nullopt},
        {"exactly 100 x 60 counts", {w(1, 100, 60)}, Main{1, "t"}},
        {"other processes and other layers do not count",
         {w(1, 800, 600, true, "t", 3), w(2, 800, 600, true, "t", 0, kFittedAppPid + 1)},
         std::nullopt},
        {"on screen beats a larger window off screen",
         {w(1, 1600, 1000, false, "big"), w(2, 200, 100, true, "small")},
         Main{2, "small"}},
        {"the larger area wins",
         {w(1, 200, 100, true, "a"), w(2, 300, 100, true, "b")},
         Main{2, "b"}},
        {"equal areas: the earlier stays",
         {w(1, 200, 100, true, "a"), w(2, 100, 200, true, "b")},
         Main{1, "a"}},
        {"off screen only: the largest",
         {w(1, 200, 100, false, "a"), w(2, 300, 100, false, "")},
         Main{2, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindowControl windows;
        for (const auto& window : c.windows)
            windows.addWindow(window);
        EXPECT_EQ(WindowFitter::frontWindow(windows, kFittedAppPid), c.expected);
    }
}

} // namespace
} // namespace zelto
