// What each stream target resolves to on a desktop of two displays with different pixels per
// point: the area, the scale the encoded size is worked out with, the capture opened and what the
// rectangle tracker follows, over a fake window manager and a fake screen content.
#include "host/media/StreamTargetResolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "host/base/SerialQueue.h"
#include "host/media/StreamGeometry.h"
#include "tests/support/FakeMainExecutor.h"
#include "tests/support/FakeScreenContent.h"
#include "tests/support/FakeTimerSource.h"
#include "tests/support/FakeWindowControl.h"

namespace zelto {

// Failures show the plan, not its bytes.
void PrintTo(const StreamTargetResolver::CapturePlan& plan, std::ostream* os) {
    static constexpr const char* kKinds[] = {"display", "window", "application"};
    *os << kKinds[static_cast<int>(plan.kind)] << " " << plan.id << " "
        << describeRect(plan.contentRect) << " scale " << plan.scale;
}

namespace {

using Plan = StreamTargetResolver::CapturePlan;
using Kind = StreamTargetResolver::CapturePlan::Kind;

const Rect kLeftBounds{0, 0, 1280, 800};     // scale 1, listed first
const Rect kRightBounds{1280, 0, 1280, 800}; // scale 2, the main display
constexpr std::int32_t kViewerPid = 60;
constexpr std::int32_t kPalettePid = 70;

// The two displays, a viewer application whose main window the window manager has moved since
// the content was read, and a palette application with no window large enough to be a main one.
struct TwoDisplayDesktop {
    ShareableContent content;
    std::shared_ptr<test::FakeWindowControl> windows = std::make_shared<test::FakeWindowControl>();

    TwoDisplayDesktop() {
        content.displays.push_back(ContentDisplay{1, "left", kLeftBounds, 1280, 800, 1.0, false});
        content.displays.push_back(ContentDisplay{2, "right", kRightBounds, 2560, 1600, 2.0, true});
        const ContentApplication viewer{"Viewer", "Viewer", kViewerPid, true};
        const ContentApplication palette{"Palette", "Palette", kPalettePid, true};
        content.applications = {viewer, palette};
        window(30, 0, Rect{1400, 100, 400, 300}, "on the right");
        // Its centre lies on the edge where the right display begins.
        window(31, 0, Rect{1180, 100, 200, 300}, "across the edge");
        window(32, 0, Rect{-900, -900, 100, 100}, "off every display");
        window(40, kViewerPid, Rect{0, 0, 640, 480}, "Viewer", viewer);
        windows->moveWindow(40, Rect{1300, 50, 800, 600});
        window(50, kPalettePid, Rect{1500, 200, 90, 50}, "tools", palette);
        window(51, kPalettePid, Rect{1600, 400, 80, 40}, "colours", palette);
    }

    void window(std::uint32_t id, std::int32_t pid, const Rect& frame, const std::string& title,
                std::optional<ContentApplication> owner = std::nullopt) {
        windows->addWindow(test::FakeWindow{id, pid, frame, title});
        content.windows.push_back(ContentWindow{id, 0, frame, title, std::move(owner), true});
    }
};

// A resolver with the fit a session gives it, run on a queue of its own as the session's.
struct ResolverRun {
    TwoDisplayDesktop desktop;
    std::shared_ptr<test::FakeMainExecutor> main = std::make_shared<test::FakeMainExecutor>();
    std::shared_ptr<test::FakeTimerSource> timers = std::make_shared<test::FakeTimerSource>();
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    SerialQueue queue{"zelto.test.targets"};
    std::unique_ptr<WindowFit> fit;
    std::unique_ptr<StreamTargetResolver> resolver;

    explicit ResolverRun(const StreamTarget& target) {
        // No client shape: nothing is fitted, so every area is the desktop's own.
        fit = std::make_unique<WindowFit>(
            desktop.windows, timers, queue, owner, StreamTargetResolver::isWindowLike(target),
            std::nullopt, WindowFit::Callbacks{[](bool) {}, [] {}, [] { return true; }});
        resolver =
            std::make_unique<StreamTargetResolver>(target, desktop.windows, main, timers, *fit);
    }
    ~ResolverRun() {
        queue.sync([this] {
            resolver.reset();
            fit.reset();
        });
    }

    Plan resolve() {
        return queue.sync([this] { return resolver->resolve(desktop.content); });
    }
};

TEST(StreamTargetResolver, AreasScalesCapturesAndWhatTheTrackerFollows) {
    struct Case {
        const char* what;
        StreamTarget target;
        std::function<void(ShareableContent&)> change;
        Plan plan;
        std::string opens;
        std::optional<ContentRectTracker::Target> tracks;
    };
    const auto noMainDisplay = [](ShareableContent& c) {
        for (auto& d : c.displays)
            d.isMain = false;
    };
    const Case cases[] = {
        {"the whole screen is the display marked main, wherever it is listed",
         StreamTarget{StreamTarget::Unified{}}, nullptr, Plan{Kind::display, 2, kRightBounds, 2.0},
         "openDisplayCapture:2", std::nullopt},
        {"with no display marked main, the first", StreamTarget{StreamTarget::Unified{}},
         noMainDisplay, Plan{Kind::display, 1, kLeftBounds, 1.0}, "openDisplayCapture:1",
         std::nullopt},
        {"a display by number", StreamTarget{StreamTarget::Display{1}}, nullptr,
         Plan{Kind::display, 1, kLeftBounds, 1.0}, "openDisplayCapture:1", std::nullopt},
        {"a window takes the scale of the display holding its centre",
         StreamTarget{StreamTarget::Window{30}}, noMainDisplay,
         Plan{Kind::window, 30, Rect{1400, 100, 400, 300}, 2.0}, "openWindowCapture:30",
         ContentRectTracker::Target{30, {}}},
        {"a display's right edge belongs to the display beside it",
         StreamTarget{StreamTarget::Window{31}}, noMainDisplay,
         Plan{Kind::window, 31, Rect{1180, 100, 200, 300}, 2.0}, "openWindowCapture:31",
         ContentRectTracker::Target{31, {}}},
        {"a window off every display takes the main display's scale",
         StreamTarget{StreamTarget::Window{32}}, nullptr,
         Plan{Kind::window, 32, Rect{-900, -900, 100, 100}, 2.0}, "openWindowCapture:32",
         ContentRectTracker::Target{32, {}}},
        {"an application is its main window where the window manager has it now",
         StreamTarget{StreamTarget::App{"Viewer"}}, noMainDisplay,
         Plan{Kind::window, 40, Rect{1300, 50, 800, 600}, 2.0}, "openWindowCapture:40",
         ContentRectTracker::Target{40, {kViewerPid}}},
        {"an application without a main window is the union of its windows on the main display",
         StreamTarget{StreamTarget::App{"Palette"}}, nullptr,
         Plan{Kind::application, 2, Rect{1500, 200, 180, 240}, 2.0}, "openApplicationCapture:70",
         ContentRectTracker::Target{std::nullopt, {kPalettePid}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResolverRun run(c.target);
        if (c.change)
            c.change(run.desktop.content);
        const Plan plan = run.resolve();
        EXPECT_EQ(plan, c.plan);

        test::FakeScreenContent content;
        content.setContent(run.desktop.content);
        EXPECT_NE(run.resolver->openCapture(content, plan, CaptureOptions{false}), nullptr);
        EXPECT_EQ(content.calls.calls(), std::vector<std::string>{c.opens});

        const auto tracks = run.queue.sync([&] { return run.resolver->trackingTarget(); });
        ASSERT_EQ(tracks.has_value(), c.tracks.has_value());
        if (tracks) {
            EXPECT_EQ(tracks->window, c.tracks->window);
            EXPECT_EQ(tracks->pids, c.tracks->pids);
        }
    }
}

} // namespace
} // namespace zelto
