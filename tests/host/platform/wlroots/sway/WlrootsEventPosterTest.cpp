#include "host/platform/wlroots/WlrootsEventPoster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/wlroots/SwayIpc.h"
#include "tests/support/GtkTestWindow.h"
#include "tests/support/SyntheticEvents.h"

// Against the session's own sway: run inside scripts/with-own-sway.sh (one 1280 x 720 output).
namespace zelto {
namespace {

using test::keyEvent;
using test::mouse;

constexpr std::uint16_t kVirtualKeyB = 0x0B;

// The GTK test window of the scenarios (full screen, logging what it receives) on the session's
// own sway, focused.
class WlrootsEventPosterOnSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SwayIpc::available())
            GTEST_SKIP() << "not inside a sway session (scripts/with-own-sway.sh)";
        ASSERT_TRUE(window_.start("zelto-sway-window", {}, "wayland"));
        window_.waitFor({"mapped"});
        // Full screen and focused, as sway sees it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!windowIs(1280, 720)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window never filled "
                                                                     "the output with the focus";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Clicks at (x, y) until a press arrives there and returns the last press the window
    // logged. sway reports the window full screen as soon as it has told the window so; a click
    // before the window has drawn at that size lands beside its surface and reaches nothing.
    std::string clickUntilItLands(EventPoster& poster, double x, double y) {
        using T = SyntheticEventType;
        char expected[80];
        std::snprintf(expected, sizeof expected, "button-press x=%.1f y=%.1f button=1", x, y);
        std::string pressed;
        for (int attempt = 0; attempt < 20 && pressed != expected; ++attempt) {
            poster.post(mouse(T::mouseMoved, x, y));
            poster.post(mouse(T::leftMouseDown, x, y));
            poster.post(mouse(T::leftMouseUp, x, y));
            pressed = window_.waitFor({"button-press"}, std::chrono::seconds(1), false);
        }
        return pressed;
    }

    bool windowIs(double width, double height) {
        for (const auto& w : SwayIpc().windows())
            if (w.pid == window_.pid())
                return w.focused && w.rect.width == width && w.rect.height == height;
        return false;
    }

    test::GtkTestWindow window_;
};

TEST_F(WlrootsEventPosterOnSway, AChangeOfOutputScaleReachesThePointerAndKeysStillArrive) {
    auto poster = makeWlrootsEventPoster();
    EXPECT_EQ(clickUntilItLands(*poster, 320, 180), "button-press x=320.0 y=180.0 button=1");

    // At scale 2 the output is 640 x 360 points: the same point is elsewhere in its pixels.
    auto scale = [](const char* factor) {
        SwayIpc().command(std::string("output HEADLESS-1 scale ") + factor);
    };
    scale("2");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!windowIs(640, 360)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(clickUntilItLands(*poster, 320, 180), "button-press x=320.0 y=180.0 button=1");
    // Keys still reach the window.
    poster->post(keyEvent(true, kVirtualKeyB));
    poster->post(keyEvent(false, kVirtualKeyB));
    EXPECT_EQ(window_.waitFor({"key-press keyval=b"}), "key-press keyval=b hw=56");
    scale("1");
}

} // namespace
} // namespace zelto
