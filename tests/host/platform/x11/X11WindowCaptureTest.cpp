/*
 * Tests window and application capture through X11ScreenContent, both on a desktop with a window
 * manager and on a bare X server: the AnyDesktop tests run once for each. Each test starts helper
 * applications whose windows are filled with one colour, then opens a capture. It checks the
 * capture's source rectangle, the picture's size and sampled pixels against the frames the window
 * control reports. A second X client paints into the target window to provoke new pictures, and
 * frameWhere polls nextFrame until one shows the awaited change, since the server and window
 * manager act asynchronously.
 */
#include "host/platform/x11/X11WindowCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tests/host/platform/x11/XDesktopFixture.h"

namespace zelto {
namespace {

using test::AnyDesktop;
using test::ManagedDesktop;

// Reads the pixel at x,y as 0xRRGGBB from 4-byte pixels stored blue, green, red, with the fourth
// byte ignored. The offset is y * stride + x * 4, so at 15,25 it is 25 * stride + 60. The colour
// 0xCC2233 is therefore stored as the bytes 0x33, 0x22, 0xCC.
std::uint32_t rgbAt(const CapturedImage& image, int x, int y) {
    const std::uint8_t* p = image.pixels + static_cast<std::size_t>(y) * image.stride + x * 4;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// Whether every pixel of the rectangle has the colour.
::testing::AssertionResult filled(const CapturedImage& image, int left, int top, int width,
                                  int height, std::uint32_t rgb) {
    // Stops at the first pixel that differs and names it in hex. A rectangle with zero width or
    // height passes without reading anything.
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            if (rgbAt(image, x, y) != rgb)
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is " << std::hex << rgbAt(image, x, y)
                       << ", not " << rgb;
    return ::testing::AssertionSuccess();
}

// Paints a rectangle into someone else's window, as its application would.
void paint(test::XSession& x, std::uint32_t window, int left, int top, int width, int height,
           std::uint32_t rgb) {
    // A graphics context is made for this one fill because X draws with the foreground colour held
    // in a GC, and it is freed at once.
    const xcb_gcontext_t gc = xcb_generate_id(x.get());
    xcb_create_gc(x.get(), gc, window, XCB_GC_FOREGROUND, &rgb);
    // X rectangles take 16-bit coordinates, hence the narrowing casts.
    const xcb_rectangle_t rect{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                               static_cast<std::uint16_t>(width),
                               static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(x.get(), window, gc, 1, &rect);
    xcb_free_gc(x.get(), gc);
    // Sync makes the server carry out the fill before the caller starts polling for the painted
    // picture.
    x.sync();
}

// The next picture that satisfies `wanted`, polling the capture for up to 10 s.
std::optional<CapturedImage> frameWhere(CaptureStream& capture,
                                        const std::function<bool(const CapturedImage&)>& wanted) {
    // Set only when a picture passes `wanted`. The function returns nullopt if polling gives up,
    // so callers assert on the result.
    std::optional<CapturedImage> found;
    test::eventually([&] {
        // Passing false asks only for a changed picture; an unchanged window yields none, so
        // polling waits for the server.
        auto image = capture.nextFrame(false);
        if (image && wanted(*image))
            found = image;
        return found.has_value();
    });
    return found;
}

TEST_P(AnyDesktop, AWindowIsCapturedWithItsOwnPixelsEvenWhereCovered) {
    // The tuple is width, height, x, y, colour: without a manager this window sits at 100,100 and
    // is 300x200. The cover, 500x400 at 50,50, spans 50..550 by 50..450 and so hides the whole
    // target.
    auto& target = app("ZeltoTarget", "Target", {{300, 200, 100, 100, 0xCC2233}});
    auto& cover = app("ZeltoCover", "Cover", {{500, 400, 50, 50, 0x2244CC}});
    // The window manager stacks the second application's window in front once it has mapped it,
    // and gives the target its asked-for size once it has framed it. On a busy machine the
    // cover was once still behind the target ten seconds on: while it is, it is raised.
    ASSERT_TRUE(test::eventually([&] {
        const auto listed = control_->listWindows();
        const auto frame = control_->windowFrame(target.window());
        if (!listed.empty() && listed[0].windowID == target.window())
            control_->activate(cover.pid());
        return listed.size() >= 2 && listed[0].windowID == cover.window() && frame &&
               frame->width == 300 && frame->height == 200;
    })) << "the cover is in front and the target at its size: "
        << describeList();

    X11ScreenContent content(display_);
    auto capture = content.openWindowCapture(target.window(), CaptureOptions{});
    const auto frame = control_->windowFrame(target.window());
    ASSERT_TRUE(frame);
    // The capture's area is the same frame that the window control reports.
    EXPECT_EQ(capture->sourceRect(), *frame);
    const auto image = capture->nextFrame(false);
    ASSERT_TRUE(image) << "the first call always gives a picture";
    ASSERT_EQ(image->width, 300);
    ASSERT_EQ(image->height, 200);
    // Every pixel is the target's own colour even though the cover lies fully over it.
    EXPECT_TRUE(filled(*image, 0, 0, 300, 200, 0xCC2233));

    // What the application draws shows, under the cover too; nothing else comes.
    test::XSession painter(display_);
    paint(painter, target.window(), 10, 20, 30, 40, 0x11EE11);
    const auto painted =
        frameWhere(*capture, [](const CapturedImage& i) { return rgbAt(i, 15, 25) == 0x11EE11; });
    ASSERT_TRUE(painted);
    EXPECT_TRUE(filled(*painted, 10, 20, 30, 40, 0x11EE11));
    // The part right of and below the paint, 40..299 by 60..199, keeps the window's colour.
    EXPECT_TRUE(filled(*painted, 40, 60, 260, 140, 0xCC2233));
    // The painted picture has been taken, so once any pending change is drained, unforced calls
    // return nothing.
    EXPECT_TRUE(test::eventually([&] { return !capture->nextFrame(false); }))
        << "an unchanged window gives no picture";
    EXPECT_TRUE(capture->nextFrame(true)) << "unless forced";
}

TEST_P(AnyDesktop, AnApplicationIsCapturedAsTheUnionOfItsWindows) {
    // Two windows, 200x100 and 150x150; without a manager they sit at 100,100 and 400,300. The
    // other application's 300x300 window at 250,150 overlaps the first.
    auto& target =
        app("ZeltoApp", "App", {{200, 100, 100, 100, 0xCC2233}, {150, 150, 400, 300, 0x22CC33}});
    auto& other = app("ZeltoOther", "Other", {{300, 300, 250, 150, 0x2244CC}});
    // The frames are read again until a capture opened between two readings agrees with them:
    // on a busy machine the window manager was seen to move a window after taking it in.
    X11ScreenContent content(display_);
    std::optional<Rect> first, second, covering;
    double left = 0, top = 0;
    Rect all;
    std::unique_ptr<CaptureStream> capture;
    ASSERT_TRUE(test::eventually([&] {
        first = control_->windowFrame(target.windows()[0]);
        second = control_->windowFrame(target.windows()[1]);
        covering = control_->windowFrame(other.window());
        if (!(first && second && covering))
            return false;
        left = std::min(first->x, second->x);
        top = std::min(first->y, second->y);
        // The union spans from the smaller left and top edges to the larger right and bottom
        // edges. With the positions above: the right edge is max(300, 550) and the bottom max(200,
        // 450), giving {100, 100, 450, 350}.
        all = Rect{left, top, std::max(first->x + 200, second->x + 150) - left,
                   std::max(first->y + 100, second->y + 150) - top};
        capture = content.openApplicationCapture({target.pid()}, CaptureOptions{});
        return capture->sourceRect() == all &&
               control_->windowFrame(target.windows()[0]) == first &&
               control_->windowFrame(target.windows()[1]) == second;
    })) << "the capture covers both windows of the application: "
        << describeList();
    const auto image = capture->nextFrame(false);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, static_cast<int>(all.width));
    ASSERT_EQ(image->height, static_cast<int>(all.height));
    auto at = [&](const CapturedImage& i, double x, double y) {
        return rgbAt(i, static_cast<int>(x - all.x), static_cast<int>(y - all.y));
    };
    // Each window's own pixels, also under the other application's window; nothing between.
    EXPECT_EQ(at(*image, first->x + 10, first->y + 10), 0xCC2233u);
    // The point 190,90 into the first window, for example 290,190, lies inside the other window's
    // 250..550 by 150..450.
    EXPECT_EQ(at(*image, first->x + 190, first->y + 90), 0xCC2233u) << "under the other window";
    EXPECT_EQ(at(*image, second->x + 75, second->y + 75), 0x22CC33u);
    // For example 405,105: right of the first window, which ends at 300, and above the second,
    // which starts at 300. It is inside the union but inside neither window, so it reads black.
    EXPECT_EQ(at(*image, second->x + 5, first->y + 5), 0u) << "outside both windows";
    EXPECT_GT(covering->x, first->x);

    // The union follows the windows: one moved, one minimised.
    const Rect moved{second->x + 100, second->y + 50, 150, 150};
    ASSERT_TRUE(control_->setWindowFrame(target.windows()[1], moved));
    const Rect grown{left, top, moved.x + 150 - left, moved.y + 150 - top};
    const auto larger = frameWhere(*capture, [&](const CapturedImage& i) {
        return i.width == static_cast<int>(grown.width) &&
               i.height == static_cast<int>(grown.height);
    });
    ASSERT_TRUE(larger);
    EXPECT_EQ(capture->sourceRect(), grown);
    // This is the moved window's centre in picture coordinates.
    EXPECT_EQ(
        rgbAt(*larger, static_cast<int>(moved.x - left + 75), static_cast<int>(moved.y - top + 75)),
        0x22CC33u);

    // With the second window minimised, only the first is left in the union: 200x100, and the
    // source rectangle equals its frame.
    ASSERT_TRUE(control_->setMinimized(target.windows()[1], true));
    const auto single = frameWhere(
        *capture, [](const CapturedImage& i) { return i.width == 200 && i.height == 100; });
    ASSERT_TRUE(single) << "the minimised window leaves the union";
    EXPECT_TRUE(filled(*single, 0, 0, 200, 100, 0xCC2233));
    EXPECT_EQ(capture->sourceRect(), *first);

    // A pid 100000 above the other application's is expected to own no windows, so the capture
    // cannot be opened.
    EXPECT_THROW(content.openApplicationCapture({other.pid() + 100000}, CaptureOptions{}),
                 CaptureError);
}

// The bool parameter selects the desktop. True runs under a window manager and is named "openbox";
// false runs bare.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, AnyDesktop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

TEST_F(ManagedDesktop, ACapturedWindowIsFollowedWhenMovedResizedOrMinimised) {
    auto& target = app("ZeltoTarget", "Target", {{300, 200, 100, 100, 0xCC2233}});
    X11ScreenContent content(display_);
    auto capture = content.openWindowCapture(target.window(), CaptureOptions{true});
    ASSERT_TRUE(capture->nextFrame(false));

    const Rect fitted{0, 80, 1280, 640};
    ASSERT_TRUE(control_->setWindowFrame(target.window(), fitted));
    const auto large = frameWhere(
        *capture, [](const CapturedImage& i) { return i.width == 1280 && i.height == 640; });
    ASSERT_TRUE(large) << "the picture takes the new size";
    // The point 1000,500 exists only in the enlarged picture, so its colour shows the application
    // filled its new size.
    EXPECT_EQ(rgbAt(*large, 1000, 500), 0xCC2233u);
    // Polled, because the reported source rectangle may lag behind the resized picture.
    EXPECT_TRUE(test::eventually([&] { return capture->sourceRect() == fitted; }));

    // Minimised: the last picture stands. Restored: pictures come again.
    ASSERT_TRUE(control_->setMinimized(target.window(), true));
    ASSERT_TRUE(test::eventually([&] {
        const auto windows = control_->applicationWindows(target.pid());
        return !windows.empty() && windows[0].minimized;
    }));
    // Forced so that a picture comes even without a change: it is the last one, still 1280 wide
    // and coloured.
    const auto hidden = capture->nextFrame(true);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->width, 1280);
    EXPECT_EQ(rgbAt(*hidden, 1000, 500), 0xCC2233u);

    ASSERT_TRUE(control_->setMinimized(target.window(), false));
    ASSERT_TRUE(test::eventually([&] {
        const auto windows = control_->applicationWindows(target.pid());
        return !windows.empty() && !windows[0].minimized;
    }));
    test::XSession painter(display_);
    // The paint at 600,300, 50x50, covers the probe point 620,320 only in the full-size picture
    // taken after the restore.
    paint(painter, target.window(), 600, 300, 50, 50, 0x11EE11);
    EXPECT_TRUE(frameWhere(*capture,
                           [](const CapturedImage& i) { return rgbAt(i, 620, 320) == 0x11EE11; }));
}

TEST_F(ManagedDesktop, ADestroyedWindowEndsTheCapture) {
    auto& target = app("ZeltoTarget", "Target", {{300, 200, 100, 100, 0xCC2233}});
    X11ScreenContent content(display_);
    auto capture = content.openWindowCapture(target.window(), CaptureOptions{});
    ASSERT_TRUE(capture->nextFrame(false));
    // The id is kept before the application stops, for building the expected messages.
    const auto id = target.window();
    target.stop();
    std::string error;
    EXPECT_TRUE(test::eventually([&] {
        try {
            // The window's destruction may not be seen at once, so unforced calls repeat until one
            // throws.
            capture->nextFrame(false);
            return false;
        } catch (const CaptureError& e) {
            error = e.what();
            return true;
        }
    }));
    EXPECT_EQ(error, "window " + std::to_string(id) + " was closed");
    // Once ended, the capture keeps throwing even for forced calls.
    EXPECT_THROW(capture->nextFrame(true), CaptureError) << "ended for good";

    try {
        content.openWindowCapture(id, CaptureOptions{});
        FAIL() << "opened a window that is gone";
    } catch (const CaptureError& e) {
        EXPECT_EQ(std::string(e.what()), "window " + std::to_string(id) + " not found");
    }
}

} // namespace
} // namespace zelto
