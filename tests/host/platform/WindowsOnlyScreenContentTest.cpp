#include "host/platform/WindowsOnlyScreenContent.h"

#include <gtest/gtest.h>

#include "tests/support/FakeScreenContent.h"

namespace zelto {
namespace {

// The X server of a Wayland desktop sees one display and one X11 window: the window stays
// listed and capturable, the display (only Xwayland's view of the screen) is hidden and cannot
// be captured, with the reason given.
TEST(WindowsOnlyScreenContentTest, ListsAndCapturesWindowsButNoDisplays) {
    auto x = std::make_shared<test::FakeScreenContent>();
    ShareableContent content;
    ContentDisplay display;
    display.id = 7;
    display.name = "XWAYLAND0";
    display.bounds = {0, 0, 640, 480};
    content.displays.push_back(display);
    ContentWindow window;
    window.windowID = 42;
    window.frame = {10, 10, 100, 80};
    content.windows.push_back(window);
    x->setContent(content);
    WindowsOnlyScreenContent windowsOnly(x, "no screen-cast service");

    std::optional<ContentResult> answer;
    windowsOnly.requestContent([&](ContentResult result) { answer = std::move(result); });
    ASSERT_TRUE(answer && answer->content);
    EXPECT_TRUE(answer->content->displays.empty());
    ASSERT_EQ(answer->content->windows.size(), 1u);
    EXPECT_EQ(answer->content->windows[0].windowID, 42u);
    EXPECT_TRUE(windowsOnly.knownDisplays().empty());

    EXPECT_NE(windowsOnly.openWindowCapture(42, CaptureOptions{}), nullptr);
    try {
        (void)windowsOnly.openDisplayCapture(7, CaptureOptions{});
        FAIL() << "a display capture opened";
    } catch (const CaptureError& e) {
        EXPECT_STREQ(e.what(), "display 7: no screen-cast service");
    }
    EXPECT_EQ(x->calls.count("openDisplayCapture:7"), 0u);
}

TEST(WindowsOnlyScreenContentTest, PassesTheWrappedProvidersFailureOn) {
    auto x = std::make_shared<test::FakeScreenContent>();
    x->setFailure("cannot open X display :5");
    WindowsOnlyScreenContent windowsOnly(x, "no screen-cast service");
    std::optional<ContentResult> answer;
    windowsOnly.requestContent([&](ContentResult result) { answer = std::move(result); });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->content);
    EXPECT_EQ(answer->error, "cannot open X display :5");
}

} // namespace
} // namespace zelto
