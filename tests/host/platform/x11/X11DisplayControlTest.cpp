// Display control on the real X server (Xvfb under the test script): blanking and waking through
// the screen saver, the suspension, and the keyboard-grab probe.
#include "host/platform/x11/X11DisplayControl.h"

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace zelto {
namespace {

class X11DisplayControlTest : public ::testing::Test {
protected:
    // Held across the tests: an X server without clients resets itself, and a connection made
    // while it does fails.
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") != nullptr)
            other_ = xcb_connect(nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        if (other_)
            xcb_disconnect(other_);
        other_ = nullptr;
    }
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "no DISPLAY";
        if (xcb_connection_has_error(other_) != 0)
            GTEST_SKIP() << "the X server cannot be reached";
        root_ = xcb_setup_roots_iterator(xcb_get_setup(other_)).data->root;
    }

    // The screen saver's state as a third client sees it.
    int saverState() {
        auto* info = xcb_screensaver_query_info_reply(
            other_, xcb_screensaver_query_info(other_, root_), nullptr);
        if (info == nullptr)
            return -1;
        const int state = info->state;
        std::free(info);
        return state;
    }

    static xcb_connection_t* other_;
    xcb_window_t root_ = 0;
};
xcb_connection_t* X11DisplayControlTest::other_ = nullptr;

TEST_F(X11DisplayControlTest, SleepBlanksAndWakeEndsIt) {
    // The server starts the saver only when it has a timeout; give it one for this test.
    xcb_set_screen_saver(other_, 600, 600, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);
    xcb_flush(other_);
    X11DisplayControl display;
    display.sleepDisplays();
    EXPECT_EQ(saverState(), XCB_SCREENSAVER_STATE_ON);
    display.wakeDisplays();
    EXPECT_EQ(saverState(), XCB_SCREENSAVER_STATE_OFF);
}

TEST_F(X11DisplayControlTest, SuspendCanBeTurnedOnAndOffAgain) {
    X11DisplayControl display;
    display.suspendScreenSaver(true);
    display.suspendScreenSaver(true); // the server counts suspensions per client: still one
    display.suspendScreenSaver(false);
    display.sleepDisplays(); // the connection is still good after the suspension calls
    display.wakeDisplays();
    EXPECT_EQ(saverState(), XCB_SCREENSAVER_STATE_OFF);
}

TEST_F(X11DisplayControlTest, KeyboardGrabProbe) {
    X11DisplayControl display;
    EXPECT_FALSE(display.keyboardGrabbedElsewhere());
    EXPECT_FALSE(display.keyboardGrabbedElsewhere()); // the probe gave its own grab back
    auto* grab =
        xcb_grab_keyboard_reply(other_,
                                xcb_grab_keyboard(other_, 0, root_, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr);
    ASSERT_NE(grab, nullptr);
    ASSERT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
    std::free(grab);
    EXPECT_TRUE(display.keyboardGrabbedElsewhere());
    xcb_ungrab_keyboard(other_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(other_, xcb_get_input_focus(other_), nullptr));
    EXPECT_FALSE(display.keyboardGrabbedElsewhere());
}

TEST(X11DisplayControlWithoutDisplayTest, EverythingIsANoOp) {
    X11DisplayControl display(":987654");
    display.suspendScreenSaver(true);
    display.sleepDisplays();
    display.wakeDisplays();
    EXPECT_FALSE(display.keyboardGrabbedElsewhere());
}

} // namespace
} // namespace zelto
