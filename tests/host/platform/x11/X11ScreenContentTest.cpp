#include "host/platform/x11/X11ScreenContent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/x11/X11DisplayCapture.h"
#include "host/services/system/HostStateBuilder.h"
#include "host/services/system/ScreenHostStateProvider.h"
#include "tests/support/Eventually.h"
#include "tests/support/XTestWindow.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

// Each test on an X server of its own: damage from other test programs would blur what a
// capture must report.
class X11Test : public ::testing::Test {
protected:
    void SetUp() override { startServer({}); }
    void startServer(const std::vector<std::string>& arguments) {
        server_ = std::make_unique<test::PrivateXServer>(1280, 720, arguments);
        if (!server_->ready())
            GTEST_SKIP() << "no Xvfb could be started";
        display_ = server_->display();
        x_ = std::make_unique<test::XSession>(display_);
        ASSERT_TRUE(x_->ok());
    }
    void TearDown() override {
        x_.reset();
        server_.reset();
    }
    ContentResult content(X11ScreenContent& provider) {
        std::promise<ContentResult> result;
        provider.requestContent([&](ContentResult r) { result.set_value(std::move(r)); });
        return result.get_future().get();
    }
    // The listed window of that id, or null.
    static const ContentWindow* listed(const ContentResult& result, std::uint32_t id) {
        for (const auto& w : result.content->windows)
            if (w.windowID == id)
                return &w;
        return nullptr;
    }
    std::unique_ptr<test::PrivateXServer> server_;
    std::string display_;
    std::unique_ptr<test::XSession> x_;
};

TEST_F(X11Test, DisplaysComeFromTheMonitorsWithOneMain) {
    auto provider = std::make_shared<X11ScreenContent>(display_);
    EXPECT_TRUE(provider->knownDisplays().empty()) << "nothing known before the first look";
    const auto result = content(*provider);
    ASSERT_TRUE(result.content) << result.error;
    const auto& displays = result.content->displays;
    ASSERT_FALSE(displays.empty());
    int mains = 0;
    for (const auto& d : displays) {
        mains += d.isMain ? 1 : 0;
        EXPECT_EQ(d.scale, 1.0);
        EXPECT_EQ(d.pixelWidth, static_cast<std::int64_t>(d.bounds.width));
        EXPECT_FALSE(d.name.empty());
    }
    EXPECT_EQ(mains, 1);
    EXPECT_EQ(provider->knownDisplays().size(), displays.size());
}

TEST_F(X11Test, AWindowIsListedWithTitleOwnerPidAndIconAndReachesTheHostState) {
    const auto icon = test::netWmIcon({16, 64}, 0xFF3366CC);
    test::XTestWindow window(*x_, 50, 60, 400, 300, 0x202020, "probe", "ZeltoProbe",
                             "Probe \xE2\x9C\x93 window", icon);
    auto provider = std::make_shared<X11ScreenContent>(display_);
    const auto result = content(*provider);
    ASSERT_TRUE(result.content) << result.error;
    const ContentWindow* found = listed(result, window.id());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->title, "Probe \xE2\x9C\x93 window");
    EXPECT_EQ(found->frame, (Rect{50, 60, 400, 300}));
    EXPECT_TRUE(found->isOnScreen);
    EXPECT_EQ(found->windowLayer, 0);
    ASSERT_TRUE(found->owningApplication);
    EXPECT_EQ(found->owningApplication->bundleID, "ZeltoProbe");
    EXPECT_EQ(found->owningApplication->processID, getpid());
    EXPECT_TRUE(found->owningApplication->isRegular);

    // Through the host-state provider: listed at once, the icon from the next snapshot on.
    auto provider2 = std::make_shared<ScreenHostStateProvider>(provider);
    auto snapshot = [&] {
        std::promise<HostState> state;
        provider2->buildState([&](HostState s) { state.set_value(std::move(s)); });
        return state.get_future().get();
    };
    const auto first = snapshot();
    const RunningAppInfo* app = nullptr;
    for (const auto& a : first.apps)
        if (a.bundleID == "ZeltoProbe")
            app = &a;
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->pid, getpid());
    EXPECT_EQ(app->windowCount, 1);
    EXPECT_FALSE(app->iconPNG) << "the first snapshot that lists an application has no icon";
    bool listed = false;
    for (const auto& w : first.windows)
        listed = listed || (w.id == window.id() && w.title == "Probe \xE2\x9C\x93 window" &&
                            w.appBundleID == "ZeltoProbe");
    EXPECT_TRUE(listed);
    ASSERT_FALSE(first.displays.empty());

    std::optional<Bytes> png;
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& a : snapshot().apps)
            if (a.bundleID == "ZeltoProbe")
                png = a.iconPNG;
        return png.has_value();
    }));
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ((*png)[1], 'P');
    EXPECT_EQ((*png)[19], 48) << "48 pixels wide";
}

// Any program may set a title of megabytes: only what a list shows is read of it, and one byte
// besides to tell that there is more, which the host state shows as "…".
TEST_F(X11Test, OnlyTheFrontOfAVeryLongTitleIsRead) {
    std::string title;
    while (title.size() < 300 * 1024)
        title += "Long title \xE2\x80\x94 ";
    test::XTestWindow window(*x_, 50, 60, 400, 300, 0x202020, "long", "ZeltoLong", title);
    auto provider = std::make_shared<X11ScreenContent>(display_);
    const auto result = content(*provider);
    ASSERT_TRUE(result.content) << result.error;
    const ContentWindow* found = listed(result, window.id());
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->title);
    EXPECT_GT(found->title->size(), kReadableTitleBytes);
    EXPECT_LE(found->title->size(), kReadableTitleBytes + 4);
    EXPECT_EQ(*found->title, title.substr(0, found->title->size()));

    auto state = std::make_shared<ScreenHostStateProvider>(provider);
    std::promise<HostState> snapshot;
    state->buildState([&](HostState s) { snapshot.set_value(std::move(s)); });
    const auto listed = snapshot.get_future().get();
    bool cut = false;
    for (const auto& w : listed.windows)
        cut = cut || (w.id == window.id() && w.title == HostStateBuilder::readableTitle(title) &&
                      w.title.ends_with("\xE2\x80\xA6"));
    EXPECT_TRUE(cut);
}

TEST_F(X11Test, WithoutAServerContentFailsAndCapturesCannotOpen) {
    auto provider = std::make_shared<X11ScreenContent>(":9999");
    const auto result = content(*provider);
    EXPECT_FALSE(result.content);
    EXPECT_EQ(result.error, "cannot open X display :9999");
    EXPECT_TRUE(provider->knownDisplays().empty());
    EXPECT_THROW(provider->openDisplayCapture(1, {}), CaptureError);
}

TEST_F(X11Test, CaptureReportsOnlyChangesInsideItsArea) {
    x_->paintRoot(0x000000);
    X11DisplayCapture capture(display_, Rect{0, 0, 100, 100}, CaptureOptions{false});
    EXPECT_TRUE(capture.usesSharedMemory());
    const auto first = capture.nextFrame(false);
    ASSERT_TRUE(first) << "the first call always gives a picture";
    EXPECT_FALSE(first->changedRows) << "the first picture is all new";
    EXPECT_FALSE(capture.nextFrame(false));
    const auto forced = capture.nextFrame(true);
    ASSERT_TRUE(forced) << "forced";
    ASSERT_TRUE(forced->changedRows);
    EXPECT_EQ(forced->changedRows->count, 0) << "nothing changed since the last picture";

    test::XTestWindow outside(*x_, 500, 500, 50, 50, 0x00FF00, "o", "Outside", "outside");
    EXPECT_FALSE(capture.nextFrame(false)) << "damage outside the area";

    outside.move(10, 20);
    const auto image = capture.nextFrame(false);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 100);
    EXPECT_EQ(image->height, 100);
    // The window's rows, 20 to 70, and not the whole area.
    ASSERT_TRUE(image->changedRows);
    EXPECT_LE(image->changedRows->first, 20);
    EXPECT_GE(image->changedRows->first + image->changedRows->count, 70);
    EXPECT_GT(image->changedRows->first, 0);
    EXPECT_LT(image->changedRows->first + image->changedRows->count, 100);
    const std::uint8_t* pixel = image->pixels + (30 * image->stride) + 30 * 4;
    EXPECT_EQ(pixel[0], 0x00); // B
    EXPECT_EQ(pixel[1], 0xFF); // G
    EXPECT_EQ(pixel[2], 0x00); // R
    EXPECT_FALSE(capture.nextFrame(false));
}

// The grabs through shared memory, and through plain GetImage on a server without MIT-SHM
// (as over a forwarded or remote display): the two keep their pictures in different places.
class X11GrabTest : public X11Test, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (GetParam())
            startServer({});
        else
            startServer({"-extension", "MIT-SHM"});
    }
};

// Only the damaged rows are grabbed into the picture kept from the grab before; it stays what a
// whole grab of the area shows, for an area off the screen's origin and windows moving across it,
// entering and leaving it.
TEST_P(X11GrabTest, GrabsOfTheDamagedRowsKeepThePictureEqualToAWholeGrab) {
    x_->paintRoot(0x203040);
    const Rect area{40, 30, 240, 160};
    X11DisplayCapture capture(display_, area, CaptureOptions{false});
    ASSERT_EQ(capture.usesSharedMemory(), GetParam());
    ASSERT_TRUE(capture.nextFrame(false));
    test::XTestWindow red(*x_, 60, 50, 30, 20, 0xFF0000, "r", "Red", "red");
    test::XTestWindow green(*x_, 300, 100, 16, 16, 0x00FF00, "g", "Green", "green");
    const int moves[][4] = {{70, 60, 300, 100}, {70, 150, 100, 40}, {200, 35, 100, 180},
                            {10, 10, 250, 170}, {500, 500, 44, 31}, {80, 100, 500, 500}};
    for (const auto& move : moves) {
        SCOPED_TRACE(std::to_string(move[0]) + "," + std::to_string(move[1]));
        red.move(move[0], move[1]);
        green.move(move[2], move[3]);
        // Damage may come in several notices: the picture is compared again after each.
        std::string mismatch;
        EXPECT_TRUE(test::eventually([&] {
            const auto image = capture.nextFrame(true);
            X11DisplayCapture reference(display_, area, CaptureOptions{false});
            const auto whole = reference.nextFrame(false);
            if (!image || !whole)
                return false;
            for (int y = 0; y < whole->height; ++y)
                if (std::memcmp(image->pixels + y * image->stride,
                                whole->pixels + y * whole->stride,
                                static_cast<std::size_t>(whole->width) * 4) != 0) {
                    mismatch = "row " + std::to_string(y);
                    return false;
                }
            return true;
        })) << mismatch;
    }
}

INSTANTIATE_TEST_SUITE_P(Grabs, X11GrabTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SharedMemory" : "GetImage"; });

TEST_F(X11Test, ThePointerCountsAsAChangeOnlyWhenTheCursorIsShown) {
    x_->warpPointer(700, 700);
    X11DisplayCapture hidden(display_, Rect{0, 0, 200, 200}, CaptureOptions{false});
    X11DisplayCapture shown(display_, Rect{0, 0, 200, 200}, CaptureOptions{true});
    ASSERT_TRUE(hidden.nextFrame(false));
    ASSERT_TRUE(shown.nextFrame(false));
    EXPECT_FALSE(shown.nextFrame(false)) << "cursor outside the area, unchanged";
    x_->warpPointer(100, 100);
    EXPECT_FALSE(hidden.nextFrame(false));
    EXPECT_TRUE(shown.nextFrame(false));
    EXPECT_FALSE(shown.nextFrame(false));
}

// Without a drawn cursor the capture tells when the screen is drawn on, so its owner need not
// look in between: told of damage, never of a still screen, and no more once the call is let go.
TEST_F(X11Test, TheCaptureTellsWhenDamageComesAndIsSilentWhileTheScreenIsStill) {
    x_->paintRoot(0x000000);
    X11DisplayCapture shown(display_, Rect{0, 0, 100, 100}, CaptureOptions{true});
    EXPECT_FALSE(shown.setPictureReady([] {})) << "a drawn cursor moves without damage";

    X11DisplayCapture capture(display_, Rect{0, 0, 100, 100}, CaptureOptions{false});
    std::atomic<int> told{0};
    ASSERT_TRUE(capture.setPictureReady([&] { ++told; }));
    ASSERT_TRUE(capture.nextFrame(false));
    // Told only once a look found the screen still: after a change the owner looks again anyway.
    EXPECT_FALSE(capture.nextFrame(false));

    auto window =
        std::make_unique<test::XTestWindow>(*x_, 10, 20, 30, 30, 0x00FF00, "w", "Window", "window");
    ASSERT_TRUE(test::eventually([&] { return told.load() > 0; })) << "damage is told";
    std::optional<CapturedImage> image;
    ASSERT_TRUE(test::eventually([&] {
        image = capture.nextFrame(false);
        return image.has_value();
    }));
    EXPECT_EQ(image->pixels[(30 * image->stride) + 30 * 4 + 1], 0xFF) << "the told picture";

    // Whatever the window's drawing still sent is taken by looks; then the screen is still.
    ASSERT_TRUE(test::eventually([&] { return !capture.nextFrame(false); }));
    const int settled = told.load();
    EXPECT_TRUE(test::staysFalse([&] { return told.load() > settled; }))
        << "told of a still screen";

    // A change after the quiet spell is told again.
    window->move(50, 50);
    ASSERT_TRUE(test::eventually([&] { return told.load() > settled; }));
    ASSERT_TRUE(test::eventually([&] { return capture.nextFrame(false).has_value(); }));

    // Let go of: drawing is told no more.
    capture.setPictureReady({});
    ASSERT_TRUE(test::eventually([&] { return !capture.nextFrame(false); }));
    const int before = told.load();
    window->move(5, 5);
    ASSERT_TRUE(test::eventually([&] { return capture.nextFrame(false).has_value(); }));
    EXPECT_EQ(told.load(), before);

    // The end is told too, so an owner that only looks when told finds it.
    ASSERT_TRUE(capture.tellsOfItsEnd());
    ASSERT_TRUE(capture.setPictureReady([&] { ++told; }));
    ASSERT_TRUE(test::eventually([&] { return !capture.nextFrame(false); }));
    const int beforeEnd = told.load();
    window.reset();
    x_.reset();
    server_.reset();
    ASSERT_TRUE(test::eventually([&] { return told.load() > beforeEnd; })) << "the end untold";
    EXPECT_THROW(capture.nextFrame(false), CaptureError);
}

TEST_F(X11Test, ALostServerEndsTheCaptureWithAnError) {
    // A capture whose display cannot be opened fails at once with the reason.
    try {
        X11DisplayCapture capture(":9999", Rect{0, 0, 10, 10}, CaptureOptions{});
        FAIL() << "opened";
    } catch (const CaptureError& e) {
        EXPECT_STREQ(e.what(), "cannot open X display :9999");
    }
}

} // namespace
} // namespace zelto
