#include "host/services/system/ScreenHostStateProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "kit/protocol/ControlCoder.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeScreenContent.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::FakeScreenContent;

SystemMetricsSampler fixedSampler() {
    return SystemMetricsSampler([](const std::string& path) -> std::optional<std::string> {
        if (path == "/proc/meminfo")
            return "MemTotal: 1000 kB\nMemAvailable: 250 kB\n";
        return std::nullopt;
    });
}

ShareableContent content() {
    ShareableContent c;
    c.displays.push_back(ContentDisplay{3, "screen", Rect{0, 0, 1920, 1080}, 1920, 1080, 1, true});
    const ContentApplication editor{"Editor", "Editor", 42, true};
    c.applications.push_back(editor);
    c.windows.push_back(ContentWindow{11, 0, Rect{10, 10, 640, 480}, "Notes", editor, true});
    return c;
}

HostState build(ScreenHostStateProvider& provider) {
    std::promise<HostState> promise;
    provider.buildState([&](HostState s) { promise.set_value(std::move(s)); });
    auto future = promise.get_future();
    if (future.wait_for(5s) != std::future_status::ready)
        throw std::runtime_error("no host state");
    return future.get();
}

TEST(ScreenHostStateProvider, SnapshotListsDisplaysWindowsAppsAndIconsFromTheSecondOn) {
    auto screen = std::make_shared<FakeScreenContent>();
    screen->setContent(content());
    screen->setIcon("Editor", Bytes{0x89, 'P', 'N', 'G'});
    auto provider = std::make_shared<ScreenHostStateProvider>(screen, fixedSampler());

    const auto first = build(*provider);
    EXPECT_EQ(first.displays, (std::vector<DisplayInfo>{{3, "screen", 1920, 1080, 1, true}}));
    ASSERT_EQ(first.windows.size(), 1u);
    EXPECT_EQ(first.windows[0].title, "Notes");
    ASSERT_EQ(first.apps.size(), 1u);
    EXPECT_EQ(first.apps[0].pid, 42);
    EXPECT_FALSE(first.apps[0].iconPNG);
    EXPECT_EQ(first.metrics.memoryUsedBytes, 750u * 1024);

    const auto second = build(*provider);
    ASSERT_EQ(second.apps.size(), 1u);
    EXPECT_EQ(second.apps[0].iconPNG, (Bytes{0x89, 'P', 'N', 'G'}));
    build(*provider);
    EXPECT_EQ(screen->calls.count("icon:Editor:48"), 1u) << "each icon is drawn once";
}

TEST(ScreenHostStateProvider, AnIconThatCannotBeDrawnIsTriedAgainLater) {
    auto screen = std::make_shared<FakeScreenContent>();
    screen->setContent(content());
    auto provider = std::make_shared<ScreenHostStateProvider>(screen, fixedSampler());
    build(*provider);
    build(*provider);
    EXPECT_EQ(screen->calls.count("icon:Editor:48"), 2u);
    EXPECT_FALSE(build(*provider).apps[0].iconPNG);
}

TEST(ScreenHostStateProvider, FailedContentGivesTheKnownDisplaysOnlyAndAVerboseLine) {
    test::LogCapture log(true);
    auto screen = std::make_shared<FakeScreenContent>();
    screen->setKnownDisplays(content().displays);
    screen->setFailure("cannot open X display :5");
    auto provider = std::make_shared<ScreenHostStateProvider>(screen, fixedSampler());
    const auto state = build(*provider);
    EXPECT_EQ(state.displays.size(), 1u);
    EXPECT_TRUE(state.windows.empty());
    EXPECT_TRUE(state.apps.empty());
    EXPECT_EQ(log.matching("shareable content failed: cannot open X display :5").size(), 1u);

    // Without any display server ever seen: no displays at all.
    auto bare = std::make_shared<FakeScreenContent>();
    bare->setFailure("cannot open X display :5");
    auto provider2 = std::make_shared<ScreenHostStateProvider>(bare, fixedSampler());
    EXPECT_TRUE(build(*provider2).displays.empty());
}

TEST(ScreenHostStateProvider, SlowContentIsReplacedByTheDisplaysAfterTheDeadlineAndDropped) {
    auto screen = std::make_shared<FakeScreenContent>();
    screen->setContent(content());
    screen->holdContent(true);
    auto provider = std::make_shared<ScreenHostStateProvider>(screen, fixedSampler());
    std::atomic<int> completions{0};
    std::promise<HostState> promise;
    provider->buildState([&](HostState s) {
        if (completions.fetch_add(1) == 0)
            promise.set_value(std::move(s));
    });
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto state = future.get();
    EXPECT_EQ(state.displays.size(), 1u);
    EXPECT_TRUE(state.windows.empty());
    screen->releaseContent();
    // A quiet moment: a second completion from the late content would come within it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(completions.load(), 1) << "the late content is dropped";
}

// Content slow to come before any display is known (the compositor still admitting the host just
// after it started to listen): the deadline does not answer with an empty display list, but once
// the displays are known, or with the look when it comes first.
TEST(ScreenHostStateProvider, TheFirstSlowSnapshotWaitsForDisplaysToBeKnown) {
    const std::vector<DisplayInfo> listed{{3, "screen", 1920, 1080, 1, true}};
    struct Case {
        const char* name;
        bool displaysFirst; // else the look comes first
        std::size_t windows;
    };
    for (const Case c :
         {Case{"the displays known first", true, 0}, Case{"the look first", false, 1}}) {
        SCOPED_TRACE(c.name);
        auto screen = std::make_shared<FakeScreenContent>();
        screen->setContent(content());
        screen->setKnownDisplays({});
        screen->holdContent(true);
        auto provider = std::make_shared<ScreenHostStateProvider>(screen, fixedSampler());
        std::promise<HostState> promise;
        provider->buildState([&](HostState s) { promise.set_value(std::move(s)); });
        auto future = promise.get_future();
        EXPECT_EQ(future.wait_for(ScreenHostStateProvider::kContentDeadline + 500ms),
                  std::future_status::timeout)
            << "answered without displays";
        if (c.displaysFirst)
            screen->setKnownDisplays(content().displays);
        else
            screen->releaseContent();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        const auto state = future.get();
        EXPECT_EQ(state.displays, listed);
        EXPECT_EQ(state.windows.size(), c.windows);
        screen->releaseContent();
    }
}

// Content slow to come (the windows are there, only slow to read) never empties the lists: the
// snapshot the deadline answers carries the windows and applications last read, and content that
// comes after its deadline is what the next late snapshot carries.
TEST(ScreenHostStateProvider, ALateSnapshotCarriesTheWindowsLastRead) {
    auto screen = std::make_shared<FakeScreenContent>();
    screen->setContent(content());
    auto provider = std::make_shared<ScreenHostStateProvider>(screen, fixedSampler());
    ASSERT_EQ(build(*provider).windows.size(), 1u);

    screen->holdContent(true);
    const auto late = build(*provider);
    ASSERT_EQ(late.windows.size(), 1u);
    EXPECT_EQ(late.windows[0].title, "Notes");
    ASSERT_EQ(late.apps.size(), 1u);
    EXPECT_EQ(late.apps[0].bundleID, "Editor");
    EXPECT_EQ(late.displays.size(), 1u);

    auto renamed = content();
    renamed.windows[0].title = "Notes (2)";
    screen->setContent(renamed);
    screen->releaseContent(); // handled on the provider's queue before the next deadline
    const auto next = build(*provider);
    ASSERT_EQ(next.windows.size(), 1u);
    EXPECT_EQ(next.windows[0].title, "Notes (2)");
}

// A snapshot too large for one message (here one of 30 KiB) sends the front of its window list
// that fits, and the log says so once, not at every snapshot.
TEST(ScreenHostStateProvider, AStateTooLargeForOneMessageIsCutWithOneLogLine) {
    test::LogCapture log;
    ShareableContent c = content();
    c.windows.clear();
    for (std::uint32_t i = 0; i < 100; ++i)
        c.windows.push_back(ContentWindow{i, 0, Rect{10, 10, 640, 480}, std::string(500, 'w'),
                                          c.applications[0], true});
    auto screen = std::make_shared<FakeScreenContent>();
    screen->setContent(c);
    constexpr std::size_t kLimit = 30 * 1024;
    auto provider = std::make_shared<ScreenHostStateProvider>(
        screen, fixedSampler(), HostStateProvider::Broadcasts{},
        ScreenHostStateProvider::Tuning{.messageLimit = kLimit});
    const auto state = build(*provider);
    const auto kept = state.windows.size();
    ASSERT_GT(kept, 40u);
    ASSERT_LT(kept, 100u);
    ASSERT_EQ(state.apps.size(), 1u);
    EXPECT_EQ(state.apps[0].windowCount, static_cast<std::int64_t>(kept));
    EXPECT_LE(ControlCoder::encode(ControlMessage::HostState{state}).size(), kLimit);
    build(*provider);
    EXPECT_EQ(log.matching("host state: " + std::to_string(kept) +
                           " of 100 windows listed, the rest would not fit in one message")
                  .size(),
              1u);
}

TEST(ScreenHostStateProvider, StartPushesNothingBeforeItsFirstIntervalAndStopCancels) {
    auto screen = std::make_shared<FakeScreenContent>();
    screen->setContent(content());
    std::atomic<int> states{0}, metrics{0};
    auto provider = std::make_shared<ScreenHostStateProvider>(
        screen, fixedSampler(),
        HostStateProvider::Broadcasts{.state = [&](const HostState&) { ++states; },
                                      .metrics = [&](const SystemMetrics&) { ++metrics; }});
    provider->start();
    // Running for a while, far short of the first interval.
    std::this_thread::sleep_for(100ms);
    provider->stop();
    EXPECT_EQ(states.load(), 0);
    EXPECT_EQ(metrics.load(), 0);
    EXPECT_EQ(ScreenHostStateProvider::kStateInterval, 5000ms);
    EXPECT_EQ(ScreenHostStateProvider::kMetricsInterval, 2000ms);
    EXPECT_EQ(ScreenHostStateProvider::kContentDeadline, 1500ms);
}

// Pushes counted, processor counters read and content asked for, with a switch for whether any
// client would receive a push; short intervals so a test sees many ticks.
struct PushRig {
    std::atomic<bool> listening{false};
    std::atomic<int> states{0}, metrics{0}, statReads{0};
    std::mutex statLock;
    std::string stat = "cpu0 100 0 0 100\n"; // guarded by statLock
    std::shared_ptr<FakeScreenContent> screen = std::make_shared<FakeScreenContent>();
    std::shared_ptr<ScreenHostStateProvider> provider;

    PushRig() {
        screen->setContent(content());
        provider = std::make_shared<ScreenHostStateProvider>(
            screen,
            SystemMetricsSampler([this](const std::string& path) -> std::optional<std::string> {
                if (path != "/proc/stat")
                    return std::nullopt;
                ++statReads;
                std::lock_guard lock(statLock);
                return stat;
            }),
            HostStateProvider::Broadcasts{.state = [this](const HostState&) { ++states; },
                                          .metrics = [this](const SystemMetrics&) { ++metrics; },
                                          .listening = [this] { return listening.load(); }},
            ScreenHostStateProvider::Tuning{.state = 150ms, .metrics = 60ms});
    }
    ~PushRig() { provider->stop(); }
    std::size_t contentRequests() const { return screen->calls.count("requestContent"); }
};

TEST(ScreenHostStateProvider, WithNobodyListeningTheTimersRestUntilASnapshotIsAskedFor) {
    PushRig rig;
    rig.provider->start();
    // Many intervals of both timers.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(rig.states.load(), 0);
    EXPECT_EQ(rig.metrics.load(), 0);
    EXPECT_EQ(rig.statReads.load(), 1) << "only the processor counters, once, as it rests";
    EXPECT_EQ(rig.contentRequests(), 0u) << "no snapshot built with nobody to send it to";

    // A client authenticates: it asks for its snapshot and gets the whole of it, with the
    // processor usage over the rest (30 busy ticks of 100), then pushes run.
    {
        std::lock_guard lock(rig.statLock);
        rig.stat = "cpu0 130 0 0 170\n";
    }
    rig.listening = true;
    const auto first = build(*rig.provider);
    EXPECT_DOUBLE_EQ(first.metrics.cpuUsage, 0.3);
    EXPECT_EQ(first.displays.size(), 1u);
    ASSERT_EQ(first.windows.size(), 1u);
    EXPECT_EQ(first.windows[0].title, "Notes");
    EXPECT_EQ(first.apps.size(), 1u);
    EXPECT_TRUE(test::eventually([&] { return rig.states >= 2 && rig.metrics >= 3; }));

    // The last client goes: within a tick or two the pushes stop again.
    rig.listening = false;
    std::this_thread::sleep_for(400ms);
    const int states = rig.states, metrics = rig.metrics, reads = rig.statReads;
    const auto requests = rig.contentRequests();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig.states.load(), states);
    EXPECT_EQ(rig.metrics.load(), metrics);
    EXPECT_EQ(rig.statReads.load(), reads);
    EXPECT_EQ(rig.contentRequests(), requests);
}

TEST(ScreenHostStateProvider, AClientNotYetCountedAsListeningStillWakesThePushes) {
    // The snapshot of a client that has just authenticated may come before the server counts it;
    // the pushes wake all the same and go on once it is counted.
    PushRig rig;
    rig.provider->start();
    std::this_thread::sleep_for(200ms); // resting by now
    build(*rig.provider);
    rig.listening = true;
    EXPECT_TRUE(test::eventually([&] { return rig.states >= 2 && rig.metrics >= 3; }));

    // After stop, a snapshot asked for builds but starts no timer.
    rig.provider->stop();
    build(*rig.provider);
    const int states = rig.states, metrics = rig.metrics;
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(rig.states.load(), states);
    EXPECT_EQ(rig.metrics.load(), metrics);
}

} // namespace
} // namespace zelto
