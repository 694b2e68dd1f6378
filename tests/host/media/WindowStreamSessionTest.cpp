// Window and application streams of ScreenStreamSession: targets, fitting to the client's screen,
// the rectangle tracker, restoring and raising for input, over a fake window manager and a clock
// the tests move.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "host/base/Log.h"
#include "host/media/ScreenStreamSession.h"
#include "host/media/WindowFit.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeMainExecutor.h"
#include "tests/support/FakeScreenContent.h"
#include "tests/support/FakeTimerSource.h"
#include "tests/support/FakeWindowControl.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::FakeWindow;

// Stream id that prefixes the session's error texts, as in "stream 4: window 78 not found".
constexpr std::uint32_t kWindowStream = 4;
constexpr std::int32_t kEditorPid = 42;
constexpr std::uint32_t kWindow = 7;
// This frame's centre (300, 250) puts a 1280 x 640 frame at x -340, y -70; both are pushed to 0,
// which gives kFitted.
const Rect kWindowFrame{100, 100, 400, 300};
// Fitted to aspect 2.0 on the 1280 x 800 screen.
const Rect kFitted{0, 0, 1280, 640};

template <class F> bool waitFor(F f) {
    return test::eventually(f);
}

// Shared fakes for one session. content lists displays, applications and windows; windows plays
// the window manager; timers is the clock the tests move; main stands for the main thread; sink
// collects what is sent to the client. The destructor stops any session so that its work ends
// before the fakes are destroyed.
struct WindowSessionFixture {
    std::shared_ptr<test::FakeScreenContent> content = std::make_shared<test::FakeScreenContent>();
    std::shared_ptr<test::FakeWindowControl> windows = std::make_shared<test::FakeWindowControl>();
    std::shared_ptr<test::FakeTimerSource> timers = std::make_shared<test::FakeTimerSource>();
    std::shared_ptr<test::FakeMainExecutor> main = std::make_shared<test::FakeMainExecutor>();
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<StreamSession> session;
    ShareableContent desktop;

    WindowSessionFixture() {
        windows->setScreens({ScreenArea{Rect{0, 0, 1280, 800}, Rect{0, 0, 1280, 800}, true}});
        desktop.displays.push_back(
            ContentDisplay{1, "screen", Rect{0, 0, 1280, 800}, 1280, 800, 1.0, true});
        desktop.applications.push_back(ContentApplication{"Editor", "Editor", kEditorPid, true});
        addWindow(FakeWindow{kWindow, kEditorPid, kWindowFrame, "Notes"});
    }
    ~WindowSessionFixture() {
        if (session)
            session->stopAndWait();
    }

    // Adds the window both to the window manager and to the desktop's content, taking its owner
    // from the process id, so the two views agree. A pid with no listed application leaves the
    // window without an owner.
    void addWindow(const FakeWindow& w) {
        windows->addWindow(w);
        std::optional<ContentApplication> owner;
        for (const auto& a : desktop.applications)
            if (a.processID == w.pid)
                owner = a;
        desktop.windows.push_back(
            ContentWindow{w.id, w.layer, w.frame, w.title, owner, w.onScreen});
        content->setContent(desktop);
    }

    // The defaults describe a 1180 x 590 client screen, which is aspect 2.0, and a largest encoded
    // side of 1920. Passing nullopt for either side leaves the session with no client shape to fit
    // to.
    void start(StreamTarget target, std::optional<double> clientWide = 1180,
               std::optional<double> clientHigh = 590, std::int64_t maxDimension = 1920) {
        ScreenStreamSession::Dependencies deps;
        deps.content = content;
        deps.windows = windows;
        deps.mainThread = main;
        deps.timers = timers;
        session = ScreenStreamSession::create(
            StartStream{kWindowStream, std::move(target),
                        StreamConfig{maxDimension, 30, VideoCodec::h264, 0.5, false}, clientWide,
                        clientHigh},
            sink, std::move(deps));
        session->start();
    }
    void startWindow(std::optional<double> clientWide = 1180,
                     std::optional<double> clientHigh = 590, std::int64_t maxDimension = 1920) {
        start(StreamTarget{StreamTarget::Window{kWindow}}, clientWide, clientHigh, maxDimension);
    }

    // These helpers pick one message type out of the sink in send order; started() includes every
    // restart, which is how the tests count restarts.
    std::vector<StreamStarted> started() const {
        std::vector<StreamStarted> out;
        for (const auto& m : sink->messages())
            if (const auto* s = m.as<ControlMessage::StreamStarted>())
                out.push_back(s->payload);
        return out;
    }
    std::vector<bool> fitStates() const {
        std::vector<bool> out;
        for (const auto& m : sink->messages())
            if (const auto* s = m.as<ControlMessage::FitState>())
                out.push_back(s->fitted);
        return out;
    }
    std::vector<WireError> errors() const {
        std::vector<WireError> out;
        for (const auto& m : sink->messages())
            if (const auto* e = m.as<ControlMessage::Error>())
                out.push_back(e->payload);
        return out;
    }
    // A client's request reaches the session on its queue, which holds no timer to make drain()
    // wait for it; the refit it asks for is a timer set there. Time may move on only once that
    // timer is set, or the advance passes before it and it never falls due.
    bool refitScheduled() const {
        return waitFor([&] { return timers->pendingIn(WindowFit::kRefitDelay) > 0; });
    }
    bool waitForStarted(std::size_t n) const {
        return waitFor([&] { return started().size() >= n; });
    }
    // Counts only setFrame requests; rfind from position 0 is a prefix test.
    std::size_t frameRequests() const {
        std::size_t n = 0;
        for (const auto& c : windows->calls.calls())
            n += c.rfind("setFrame:", 0) == 0 ? 1 : 0;
        return n;
    }
    Rect frame(std::uint32_t id = kWindow) const { return windows->window(id)->frame; }
    // The user moves or resizes a window: the window list and the desktop's content both see it.
    void move(std::uint32_t id, const Rect& frame) {
        windows->moveWindow(id, frame);
        for (auto& w : desktop.windows)
            if (w.windowID == id)
                w.frame = frame;
        content->setContent(desktop);
    }
};

// ---- targets --------------------------------------------------------------------------------

TEST(WindowStreamTargets, UnknownTargetsFailWithTheirTexts) {
    struct Case {
        const char* what;
        StreamTarget target;
        bool withDisplays;
        const char* message;
    };
    // Tiny's only window is 90 x 50, below the 100 x 60 a main window needs. When the displays are
    // cleared as well, the error is about displays. Each failure arrives as exactly one
    // stream.target error and no StreamStarted.
    const Case cases[] = {
        {"a closed window", StreamTarget{StreamTarget::Window{78}}, true,
         "stream 4: window 78 not found"},
        {"an application that is not running", StreamTarget{StreamTarget::App{"Gimp"}}, true,
         "stream 4: app Gimp not running"},
        {"an application without a main window and no display",
         StreamTarget{StreamTarget::App{"Tiny"}}, false, "stream 4: no displays available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowSessionFixture f;
        f.desktop.applications.push_back(ContentApplication{"Tiny", "Tiny", 50, true});
        f.addWindow(FakeWindow{9, 50, Rect{0, 0, 90, 50}, "small"});
        if (!c.withDisplays) {
            f.desktop.displays.clear();
            f.content->setContent(f.desktop);
        }
        f.start(c.target);
        ASSERT_TRUE(f.sink->calls.waitFor("send:error"));
        ASSERT_EQ(f.errors().size(), 1u);
        EXPECT_EQ(f.errors()[0].code, "stream.target");
        EXPECT_EQ(f.errors()[0].message, c.message);
        EXPECT_TRUE(f.started().empty());
    }
}

// The encoded size equals kFitted because 1280 is within the 1920 limit. The content rect
// reported, the window's new frame and the first StreamStarted all agree on kFitted, and the
// capture is opened once, by window id.
TEST(WindowStreamTargets, AWindowIsRestoredActivatedFittedAndCapturedAtItsFittedSize) {
    test::LogCapture log(true);
    WindowSessionFixture f;
    f.startWindow();
    ASSERT_TRUE(f.waitForStarted(1));

    EXPECT_EQ(f.started()[0], (StreamStarted{kWindowStream, 1280, 640, kFitted}));
    EXPECT_EQ(f.session->currentContentRect(), kFitted);
    EXPECT_EQ(f.fitStates(), std::vector<bool>{true});
    EXPECT_EQ(f.frame(), kFitted);
    EXPECT_EQ(f.content->calls.count("openWindowCapture:7"), 1u);
    // Un-minimised by its title on the session's queue; activation waits for the main thread.
    EXPECT_EQ(f.windows->calls.calls(),
              (std::vector<std::string>{"setMinimized:7:0", "setFrame:7:0,0,1280,640"}));
    EXPECT_EQ(f.main->runPending(), 1);
    EXPECT_EQ(f.windows->calls.count("activate:42"), 1u);
    EXPECT_EQ(log.matching("fit window 7 \u2192 {{0, 0}, {1280, 640}} scale 1.0").size(), 1u);
    // The session logs the start just after it tells the client.
    EXPECT_TRUE(test::eventually([&] {
        return log.matching("stream 4 started 1280x640 rect={{0, 0}, {1280, 640}}").size() == 1u;
    }));

    // Stopping puts it back, before stopAndWait returns.
    f.session->stopAndWait();
    EXPECT_EQ(f.frame(), kWindowFrame);
}

// Without client sides there is no aspect to fit to. The stream starts at the window's own 400 x
// 300, no FitState is sent, and no frame is asked for, even at stop, because nothing was changed.
TEST(WindowStreamTargets, WithoutAClientShapeOrScaleTheWindowStaysAsItIs) {
    WindowSessionFixture f;
    f.startWindow(std::nullopt, std::nullopt);
    ASSERT_TRUE(f.waitForStarted(1));
    EXPECT_EQ(f.started()[0], (StreamStarted{kWindowStream, 400, 300, kWindowFrame}));
    EXPECT_TRUE(f.fitStates().empty());
    f.session->stopAndWait();
    EXPECT_EQ(f.frameRequests(), 0u);
}

// Here the fit is attempted and fails for lack of a screen, so, unlike the case with no client
// shape, FitState false is sent and the reason logged. The stream then uses the unchanged 400 x
// 300 frame.
TEST(WindowStreamTargets, AFitThatFindsNoScreenIsReportedAndTheWindowStreamsAsItIs) {
    test::LogCapture log(true);
    WindowSessionFixture f;
    f.windows->setScreens({});
    f.startWindow();
    ASSERT_TRUE(f.waitForStarted(1));
    EXPECT_EQ(f.started()[0], (StreamStarted{kWindowStream, 400, 300, kWindowFrame}));
    EXPECT_EQ(f.fitStates(), std::vector<bool>{false});
    EXPECT_EQ(
        log.matching("fit skipped (window 7 pid 42) \u2014 the window manager moved no window")
            .size(),
        1u);
}

// With a 1000 limit the 1280 x 640 frame asked for scales to 1000 x 500. The 1274 x 634 the window
// manager made would give about 1000 x 497.6 instead, and the content rect stays kFitted.
TEST(WindowStreamTargets, TheEncodedSizeFollowsTheFrameAskedForNotTheOneTheWindowManagerMade) {
    WindowSessionFixture f;
    // The window manager keeps the window a little smaller than asked.
    f.windows->setAdjust([](const Rect& r) { return Rect{r.x, r.y, r.width - 6, r.height - 6}; });
    f.startWindow(1180, 590, 1000);
    ASSERT_TRUE(f.waitForStarted(1));
    EXPECT_EQ(f.started()[0], (StreamStarted{kWindowStream, 1000, 500, kFitted}));
}

// Without an owning application there is no process to fit or raise. The raises are 2 s apart,
// past the once-a-second limit, so the empty post and call counts come from the missing owner
// alone.
TEST(WindowStreamTargets, AWindowWithoutAnOwnerIsNeitherFittedNorRaised) {
    WindowSessionFixture f;
    f.desktop.windows[0].owningApplication.reset();
    f.content->setContent(f.desktop);
    f.startWindow();
    ASSERT_TRUE(f.waitForStarted(1));
    EXPECT_EQ(f.started()[0].contentRect, kWindowFrame);
    EXPECT_TRUE(f.fitStates().empty());
    for (int i = 0; i < 3; ++i) {
        f.session->raiseForInput();
        f.timers->advance(2s);
    }
    f.timers->drain();
    EXPECT_EQ(f.main->posted(), 0);
    EXPECT_EQ(f.windows->calls.count(), 0u);
}

// Window 8 (200 x 100) and window 7 (400 x 300) both belong to Editor. The larger one is taken as
// the main window, captured by window id, fitted, and restored at stop.
TEST(WindowStreamTargets, AnApplicationIsStreamedAsItsMainWindowFitted) {
    WindowSessionFixture f;
    f.addWindow(FakeWindow{8, kEditorPid, Rect{600, 100, 200, 100}, "Small"});
    f.start(StreamTarget{StreamTarget::App{"Editor"}});
    ASSERT_TRUE(f.waitForStarted(1));
    EXPECT_EQ(f.content->calls.count("openWindowCapture:7"), 1u);
    EXPECT_EQ(f.started()[0], (StreamStarted{kWindowStream, 1280, 640, kFitted}));
    EXPECT_EQ(f.fitStates(), std::vector<bool>{true});
    EXPECT_EQ(f.main->runPending(), 1);
    EXPECT_EQ(f.windows->calls.count("activate:42"), 1u);
    f.session->stopAndWait();
    EXPECT_EQ(f.frame(), kWindowFrame);
}

// Palette's windows are 90 x 50 and 80 x 59, each below 100 x 60, so it has no main window and is
// captured as an application. The union of its on-screen windows runs from (10, 20) to (200 + 80,
// 300 + 59), which is 270 x 339; the off-screen window 22 is left out. With no single window to
// resize, FitState false is sent.
TEST(WindowStreamTargets, AnApplicationWithoutAMainWindowIsStreamedAsTheUnionOfItsWindows) {
    WindowSessionFixture f;
    f.desktop.applications.push_back(ContentApplication{"Palette", "Palette", 50, true});
    f.addWindow(FakeWindow{20, 50, Rect{10, 20, 90, 50}, "a"});
    f.addWindow(FakeWindow{21, 50, Rect{200, 300, 80, 59}, "b"});
    FakeWindow hidden{22, 50, Rect{900, 700, 50, 50}, "c"};
    hidden.onScreen = false;
    f.addWindow(hidden);
    f.start(StreamTarget{StreamTarget::App{"Palette"}});
    ASSERT_TRUE(f.waitForStarted(1));
    const Rect all{10, 20, 270, 339};
    EXPECT_EQ(f.content->calls.count("openApplicationCapture:50"), 1u);
    EXPECT_EQ(f.started()[0].contentRect, all);
    EXPECT_EQ(f.fitStates(), std::vector<bool>{false});
    EXPECT_EQ(f.session->currentContentRect(), all);

    // Pointer positions map onto the picture the client was sent, as it was sent.
    {
        // Changing the script's source under its mutex makes the capture report a new source
        // rectangle, and currentContentRect follows it.
        std::lock_guard lock(f.content->script->mutex);
        f.content->script->source = Rect{10, 20, 300, 400};
        f.content->script->changed = true;
    }
    EXPECT_TRUE(waitFor([&] { return f.session->currentContentRect() == Rect{10, 20, 300, 400}; }));
}

// A failure reported by the capture becomes a stream.capture error, its text prefixed with the
// stream id.
TEST(WindowStreamTargets, ADestroyedWindowFailsTheStream) {
    WindowSessionFixture f;
    f.startWindow();
    ASSERT_TRUE(f.waitForStarted(1));
    {
        std::lock_guard lock(f.content->script->mutex);
        f.content->script->failure = "window 7 was destroyed";
    }
    ASSERT_TRUE(f.sink->calls.waitFor("send:error"));
    EXPECT_EQ(f.errors()[0].code, "stream.capture");
    EXPECT_EQ(f.errors()[0].message, "stream 4: window 7 was destroyed");
}

// ---- the rectangle tracker ------------------------------------------------------------------

TEST(WindowStreamTracker, MovesAreAnnouncedEverySecondAndDisplaysNeverReannounce) {
    // The tracker looks once a second. At 999 ms the moved frame is not yet seen; at 1000 ms it is
    // announced at the same encoded size, and later looks that find the same rectangle send
    // nothing. The move keeps the fitted size, so it is not taken as a user resize and FitState
    // stays true.
    WindowSessionFixture f;
    f.startWindow();
    ASSERT_TRUE(f.waitForStarted(1));
    f.windows->moveWindow(kWindow, Rect{0, 100, 1280, 640});
    f.timers->advance(999ms);
    EXPECT_EQ(f.started().size(), 1u);
    f.timers->advance(1ms);
    // The announcement is sent from the session's queue, after the timer has fired.
    ASSERT_TRUE(f.waitForStarted(2));
    EXPECT_EQ(f.started()[1], (StreamStarted{kWindowStream, 1280, 640, Rect{0, 100, 1280, 640}}));
    EXPECT_EQ(f.session->currentContentRect(), (Rect{0, 100, 1280, 640}));
    f.timers->advance(3s);
    EXPECT_EQ(f.started().size(), 2u) << "an unchanged rectangle is not announced again";
    EXPECT_EQ(f.fitStates(), std::vector<bool>{true});

    // A display stream runs no tracker: moving a window announces nothing and leaves no timer
    // pending.
    WindowSessionFixture display;
    display.start(StreamTarget{StreamTarget::Display{1}});
    ASSERT_TRUE(display.waitForStarted(1));
    display.windows->moveWindow(kWindow, Rect{0, 0, 10, 10});
    display.timers->advance(5s);
    EXPECT_EQ(display.started().size(), 1u);
    EXPECT_EQ(display.timers->pending(), 0u);
}

// In these cases a look that finds width or height more than 8 points off the fit, 3 s after it,
// counts as the user's resize; a position change alone does not, and neither does a look 2 s after
// the fit. c.after sets when the tracker's look happens.
TEST(WindowStreamTracker, AUserResizeGivesTheFitUpAndRestartsAtTheNewSize) {
    struct Case {
        const char* what;
        std::chrono::milliseconds after; // since the fit
        Rect moved;
        bool userResize;
    };
    const Case cases[] = {
        {"a drag", 3000ms, Rect{10, 20, 1280, 640}, false},
        {"8 points wider is still a drag", 3000ms, Rect{0, 0, 1288, 640}, false},
        {"9 points wider", 3000ms, Rect{0, 0, 1289, 640}, true},
        {"9 points lower", 3000ms, Rect{0, 0, 1280, 631}, true},
        {"within the host's own 2.5 s", 2000ms, Rect{0, 0, 1000, 500}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log(true);
        WindowSessionFixture f;
        f.startWindow(1180, 590, 640);
        ASSERT_TRUE(f.waitForStarted(1));
        // The session starts its look at the window just after it tells the client, and logs
        // the start after that: the clock moves only once the look is scheduled.
        ASSERT_TRUE(test::eventually([&] { return !log.matching("stream 4 started").empty(); }));
        f.timers->advance(c.after - 1000ms); // settle checks find nothing to correct
        f.move(kWindow, c.moved);
        f.timers->advance(1000ms); // the tracker's next look
        ASSERT_EQ(f.started().size(), 2u);
        EXPECT_EQ(f.started()[1].contentRect, c.moved);
        if (!c.userResize) {
            EXPECT_EQ(f.fitStates(), std::vector<bool>{true});
            f.timers->advance(1s);
            EXPECT_EQ(f.content->calls.count("requestContent"), 1u);
            continue;
        }
        EXPECT_EQ(f.fitStates(), (std::vector<bool>{true, false}));
        // A user resize sends FitState false at once and schedules a restart 300 ms later;
        // requestContent still at 1 shows that the restart has not happened at 299 ms.
        f.timers->advance(299ms);
        EXPECT_EQ(f.content->calls.count("requestContent"), 1u);
        f.timers->advance(1ms);
        ASSERT_TRUE(f.waitForStarted(3));
        // Restarted at the user's size, with no fit (auto-fit is off, the scale back at 1.0).
        EXPECT_EQ(f.started()[2].contentRect, c.moved);
        EXPECT_EQ(f.fitStates(), (std::vector<bool>{true, false}));
        const auto requests = f.frameRequests();
        f.session->stopAndWait();
        EXPECT_EQ(f.frameRequests(), requests) << "the user's size is never restored";
        EXPECT_EQ(f.frame(), c.moved);
    }
}

// ---- settle checks and refits ---------------------------------------------------------------

TEST(WindowStreamFit, SettleChecksAt800MsAndAFurther1600MsCorrectDriftAbove12) {
    // The window manager takes shrink off both width and height, so the drift is 2 x shrink: 12
    // for 6, which is left alone, and 14 for 7, which is above 12. A drifting window is asked
    // again 800 ms after the fit and once more 1600 ms after that, at 2400 ms, and never again,
    // for three setFrame requests in all.
    struct Case {
        const char* what;
        double shrink; // what the window manager takes off each side asked for
        std::vector<std::pair<std::chrono::milliseconds, std::size_t>> frameRequestsAt;
    };
    const Case cases[] = {
        {"a window that settles within 12 points is left alone",
         6,
         {{0ms, 1}, {800ms, 1}, {5000ms, 1}}},
        {"drift above 12 is corrected twice at most",
         7,
         {{0ms, 1}, {799ms, 1}, {800ms, 2}, {2399ms, 2}, {2400ms, 3}, {10000ms, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log(true);
        WindowSessionFixture f;
        f.windows->setAdjust([shrink = c.shrink](const Rect& r) {
            return Rect{r.x, r.y, r.width - shrink, r.height - shrink};
        });
        f.startWindow(1180, 590, 320);
        ASSERT_TRUE(f.waitForStarted(1));
        // Each checkpoint's time is measured from the start, so the clock moves only by the gap
        // since the previous one.
        std::chrono::milliseconds now{0};
        for (const auto& [at, expected] : c.frameRequestsAt) {
            f.timers->advance(at - now);
            now = at;
            EXPECT_EQ(f.frameRequests(), expected) << "at " << at.count() << " ms";
        }
        if (c.shrink == 7) {
            EXPECT_EQ(log.matching("fit settle retry #0 (drift 14) window 7").size(), 1u);
            EXPECT_EQ(log.matching("fit settle retry #1 (drift 14) window 7").size(), 1u);
        }
        // Corrections are the host's own: no user resize, the fit stays reported.
        EXPECT_EQ(f.fitStates(), std::vector<bool>{true});
    }
}

// A client change sets a 300 ms refit timer, and a second change 100 ms later pushes it back, so
// 0.5 and then 0.6 produce a single restart at 400 ms. requestContent at 1 after 299 ms means only
// the first content request has been made so far.
TEST(WindowStreamFit, ClientChangesRefitOnceAfterAQuietThirdOfASecond) {
    WindowSessionFixture f;
    f.startWindow(1180, 590, 320);
    ASSERT_TRUE(f.waitForStarted(1));
    // Two scales 0.1 s apart: one restart, 0.3 s after the second.
    f.session->setWindowScale(0.5);
    ASSERT_TRUE(f.refitScheduled());
    f.timers->advance(100ms);
    f.session->setWindowScale(0.6);
    ASSERT_TRUE(f.refitScheduled());
    f.timers->advance(299ms);
    EXPECT_EQ(f.content->calls.count("requestContent"), 1u);
    f.timers->advance(1ms);
    ASSERT_TRUE(f.waitForStarted(2));
    // 0.6 of the widest 2:1 window, centred where the fitted window was.
    EXPECT_EQ(f.frame(), (Rect{256, 128, 768, 384}));
    EXPECT_EQ(f.started()[1].contentRect, (Rect{256, 128, 768, 384}));

    struct Step {
        const char* what;
        std::function<void(StreamSession&)> call;
        bool refits;
    };
    // The rows build on each other, each starting from the scale and shape the earlier ones left.
    // Ignored inputs are a scale within 0.01 of the current one, NaN, a side of zero or less, and
    // a shape whose aspect stays within 0.01 (1185 / 590 is about 2.008). A scale under 0.3 is
    // raised to 0.3, so asking for 0.1 again changes nothing.
    const Step steps[] = {
        {"a scale within 0.01 of the current one",
         [](StreamSession& s) { s.setWindowScale(0.605); }, false},
        {"a scale below 0.3 is 0.3", [](StreamSession& s) { s.setWindowScale(0.1); }, true},
        {"and 0.1 again is no change", [](StreamSession& s) { s.setWindowScale(0.1); }, false},
        {"a non-numeric scale", [](StreamSession& s) { s.setWindowScale(std::nan("")); }, false},
        {"a screen with a zero side", [](StreamSession& s) { s.updateAspect(0, 590); }, false},
        {"a screen with a negative side", [](StreamSession& s) { s.updateAspect(1180, -1); },
         false},
        {"a shape within 0.01", [](StreamSession& s) { s.updateAspect(1185, 590); }, false},
        {"a new shape", [](StreamSession& s) { s.updateAspect(590, 1180); }, true},
    };
    std::size_t restarts = 2;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.call(*f.session);
        if (step.refits) {
            ASSERT_TRUE(f.refitScheduled());
        }
        // Each row fires any due timers and moves 300 ms to cover the refit delay, and the started
        // count then shows whether a restart happened.
        f.timers->drain();
        f.timers->advance(300ms);
        if (step.refits)
            ++restarts;
        ASSERT_TRUE(f.waitForStarted(restarts));
        f.timers->drain();
        EXPECT_EQ(f.started().size(), restarts);
    }
    // The last fit: half as wide as high, at the smallest scale.
    EXPECT_EQ(f.frame().width, 320);
    EXPECT_EQ(f.frame().height, 640);
}

// 0.5 of 1280 x 640 around (640, 320) is {320, 160, 640, 320}. Turning auto-fit off then restores
// the frame from before the first fit, not the one from before the refit, restarts at 400 x 300,
// and leaves nothing to restore at stop.
TEST(WindowStreamFit, SwitchingFitOffRestoresTheWindowAndRestartsAtItsOwnSize) {
    WindowSessionFixture f;
    f.startWindow(1180, 590, 1920);
    ASSERT_TRUE(f.waitForStarted(1));
    f.session->setWindowScale(0.5);
    ASSERT_TRUE(f.refitScheduled());
    f.timers->advance(300ms);
    ASSERT_TRUE(f.waitForStarted(2));
    EXPECT_EQ(f.frame(), (Rect{320, 160, 640, 320}));

    f.session->setAutoFit(false);
    ASSERT_TRUE(f.waitForStarted(3));
    EXPECT_EQ(f.frame(), kWindowFrame) << "the frame before the first fit, across refits";
    EXPECT_EQ(f.started()[2], (StreamStarted{kWindowStream, 400, 300, kWindowFrame}));
    const auto requests = f.frameRequests();
    f.session->stopAndWait();
    EXPECT_EQ(f.frameRequests(), requests);
}

TEST(WindowStreamFit, AWindowResizedByTwelvePointsOrMoreAfterTheFitIsNotRestored) {
    struct Case {
        double grown;
        bool restored;
    };
    // Only the width grows. Eleven points past the fit still counts as the host's frame and is put
    // back at stop; 12 or more is taken as the user's size and kept.
    for (const auto& c : {Case{11, true}, Case{12, false}, Case{40, false}}) {
        SCOPED_TRACE(c.grown);
        WindowSessionFixture f;
        f.startWindow(1180, 590, 320);
        ASSERT_TRUE(f.waitForStarted(1));
        f.windows->moveWindow(kWindow, Rect{0, 0, 1280 + c.grown, 640});
        f.session->stopAndWait();
        EXPECT_EQ(f.frame(), (c.restored ? kWindowFrame : Rect{0, 0, 1280 + c.grown, 640}));
    }
}

TEST(WindowStreamFit, AFittedWindowThatIsGoneByTheStopIsLeftAloneWithItsSiblings) {
    WindowSessionFixture f;
    // Window 8 shares the title "Notes". Once window 7 is gone, stop sends no setFrame at all, and
    // window 8 keeps its frame.
    f.addWindow(FakeWindow{8, kEditorPid, Rect{600, 500, 300, 200}, "Notes"});
    f.startWindow();
    ASSERT_TRUE(f.waitForStarted(1));
    f.windows->removeWindow(kWindow);
    const auto requests = f.frameRequests();
    f.session->stopAndWait();
    EXPECT_EQ(f.frameRequests(), requests);
    EXPECT_EQ(f.frame(8), (Rect{600, 500, 300, 200}));
}

TEST(WindowStreamFit, AStopRestoresEvenWhenTheSessionIsLetGoAtOnce) {
    WindowSessionFixture f;
    f.startWindow();
    ASSERT_TRUE(f.waitForStarted(1));
    // stop() does not wait, and the reset drops the test's pointer at once. The restore still
    // happens afterwards, so waitFor polls for it.
    f.session->stop();
    f.session.reset();
    EXPECT_TRUE(waitFor([&] { return f.frame() == kWindowFrame; }));
}

// ---- raising for input ----------------------------------------------------------------------

TEST(WindowStreamRaise, AtMostOnceASecondCountingAttempts) {
    // Another process is made frontmost so that raises act. A raise is allowed only more than one
    // second after the last attempt, and an attempt counts even when nothing is done.
    WindowSessionFixture f;
    f.startWindow();
    ASSERT_TRUE(f.waitForStarted(1));
    f.main->runPending(); // the activation at start
    f.windows->calls.clear();
    f.windows->setFrontmost(99);

    // Presses raiseForInput the given number of times, firing due timers after each press and
    // moving the clock by step, and returns how many raises were posted to the main thread.
    const auto raisesAfter = [&](std::chrono::nanoseconds step, int presses) {
        const int before = f.main->posted();
        for (int i = 0; i < presses; ++i) {
            f.session->raiseForInput();
            f.timers->drain();
            f.timers->advance(step);
        }
        return f.main->posted() - before;
    };
    EXPECT_EQ(raisesAfter(50ms, 10), 1) << "ten presses within a second";
    f.main->runPending();
    EXPECT_EQ(f.windows->calls.calls(),
              (std::vector<std::string>{"setMinimized:7:0", "activate:42"}));

    // Exactly one second after the last raise is not enough; a nanosecond more is.
    f.timers->advance(1s - 500ms);
    // The first press was at time T, the ten steps moved 500 ms and the advance another 500 ms. So
    // this press lands at exactly T + 1 s and is refused, and the next, at T + 1 s + 1 ns, is
    // allowed.
    EXPECT_EQ(raisesAfter(1ns, 1), 0);
    EXPECT_EQ(raisesAfter(0ns, 1), 1);

    // Already in front: nothing is done, and the attempt still counts.
    f.main->runPending();
    f.windows->calls.clear();
    f.timers->advance(2s);
    EXPECT_EQ(raisesAfter(500ms, 1), 1);
    f.main->runPending();
    EXPECT_EQ(f.windows->calls.count(), 0u);
    // This press follows the counted attempt by only 500 ms, so it is still within the second and
    // posts nothing.
    EXPECT_EQ(raisesAfter(0ns, 1), 0);
}

// A Unified target streams displays, so raiseForInput posts nothing and no fit is reported, even
// after the clock has moved 6 s.
TEST(WindowStreamRaise, DisplayStreamsNeverRaise) {
    WindowSessionFixture f;
    f.start(StreamTarget{StreamTarget::Unified{}});
    ASSERT_TRUE(f.waitForStarted(1));
    for (int i = 0; i < 3; ++i) {
        f.session->raiseForInput();
        f.timers->advance(2s);
    }
    // A quiet moment: a raise posted from the timers would arrive within it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.main->posted(), 0);
    EXPECT_TRUE(f.fitStates().empty());
}

} // namespace
} // namespace zelto
