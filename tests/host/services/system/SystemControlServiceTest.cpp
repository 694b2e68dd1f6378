// System commands: volume rounding and the tool started for it, keep-awake as one held
// inhibition, display sleep and wake, locking the host user's session, and releaseAll.
#include "host/services/system/SystemControlService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/FakeSystemFacilities.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using test::CallRecorder;
using test::FakeDisplayControl;
using test::FakeLoginSessions;

// volumePercent rounds halves away from zero, so 0.005 gives 1 and 0.335 gives 34. Results are
// clamped to 0..100: 1.7 and infinity give 100, while negatives and NaN give 0.
TEST(VolumePercentTest, RoundsHalvesAwayFromZeroAndClamps) {
    const std::pair<double, int> cases[] = {
        {0.004, 0},
        {0.005, 1},
        {0.333, 33},
        {0.335, 34},
        {0.5, 50},
        {0.34, 34},
        {-0.3, 0},
        {0.0, 0},
        {1.0, 100},
        {1.7, 100},
        {0.995, 100},
        {0.994, 99},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 100},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& [fraction, percent] : cases)
        EXPECT_EQ(volumePercent(fraction), percent) << fraction;
}

// The fixture wires the service to fakes. launch records each argv joined by spaces, and throws
// the text in launchFails when it is set, which stands for a tool that cannot be started.
struct SystemControlFixture : ::testing::Test {
    std::shared_ptr<FakeLoginSessions> sessions = std::make_shared<FakeLoginSessions>();
    std::shared_ptr<FakeDisplayControl> display = std::make_shared<FakeDisplayControl>();
    CallRecorder launched;
    std::optional<std::string> launchFails;
    std::shared_ptr<SystemControlService> service;

    void SetUp() override {
        SystemControlService::Dependencies deps;
        deps.sessions = sessions;
        deps.display = display;
        deps.launch = [this](const std::vector<std::string>& argv) {
            std::string line;
            for (const auto& a : argv)
                line += (line.empty() ? "" : " ") + a;
            launched.record(line);
            if (launchFails)
                throw std::runtime_error(*launchFails);
        };
        // The lock tests depend on this uid. Only sessions owned by uid 1000 count as the host
        // user's.
        deps.processUid = 1000;
        service = std::make_shared<SystemControlService>(std::move(deps));
    }

    // Every command handed over so far has run.
    void drain() { service->releaseAll(); }
    void send(SystemCommand::Caffeinate c) { service->handle(SystemCommand{c}); }
};

// Each SetVolume becomes one pactl call, in the order sent. 0.34 becomes 34%, 0.005 rounds up to
// 1%, and 1.7 is clamped to 100%.
TEST_F(SystemControlFixture, VolumeRunsPactlOnTheDefaultSink) {
    for (double v : {0.34, 0.005, 1.7})
        service->handle(SystemCommand{SystemCommand::SetVolume{v}});
    drain();
    EXPECT_EQ(launched.calls(), (std::vector<std::string>{
                                    "pactl set-sink-volume @DEFAULT_SINK@ 34%",
                                    "pactl set-sink-volume @DEFAULT_SINK@ 1%",
                                    "pactl set-sink-volume @DEFAULT_SINK@ 100%",
                                }));
}

TEST_F(SystemControlFixture, AToolThatCannotStartIsLogged) {
    test::LogCapture logs;
    // The thrown text shows in the log after the tool's name, as "system command failed (pactl):
    // ...".
    launchFails = "posix_spawn failed: No such file or directory";
    service->handle(SystemCommand{SystemCommand::SetVolume{0.5}});
    drain();
    EXPECT_EQ(logs.matching("system command failed (pactl): posix_spawn failed: No such file or "
                            "directory")
                  .size(),
              1u);
}

// Commands run off the caller's thread, so waiting for the sleep marker sent last shows the
// earlier ones have run. Two ons take one inhibition and one screen-saver suspend. The off sent
// before any on calls nothing and logs nothing.
TEST_F(SystemControlFixture, KeepAwakeHoldsOneInhibitionUntilTurnedOff) {
    test::LogCapture logs(true);
    send({false}); // off without on: nothing at all
    send({true});
    send({true});
    service->handle(SystemCommand{SystemCommand::SleepDisplays{}}); // a marker after both
    ASSERT_TRUE(display->calls.waitFor("sleep"));
    EXPECT_EQ(sessions->liveInhibitions(), 1);
    EXPECT_EQ(sessions->calls.calls(),
              (std::vector<std::string>{"inhibit(zelto-host,Zelto session active)"}));
    EXPECT_EQ(display->calls.calls(), (std::vector<std::string>{"suspend(on)", "sleep"}));

    // The off drops the inhibition and resumes the screen saver before the wake marker runs. Each
    // change logs one verbose line.
    send({false});
    service->handle(SystemCommand{SystemCommand::WakeDisplays{}});
    ASSERT_TRUE(display->calls.waitFor("wake"));
    EXPECT_EQ(sessions->liveInhibitions(), 0);
    EXPECT_EQ(display->calls.calls(),
              (std::vector<std::string>{"suspend(on)", "sleep", "suspend(off)", "wake"}));
    EXPECT_EQ(logs.matching("caffeinate on").size(), 1u);
    EXPECT_EQ(logs.matching("caffeinate off").size(), 1u);
}

// releaseAll undoes a held keep-awake as an off would, with one suspend(off). A second releaseAll
// with nothing held adds no call. The later on takes a fresh inhibit, making two in all.
TEST_F(SystemControlFixture, ReleaseAllLeavesNoneAndALaterOnTakesANewOne) {
    send({true});
    service->releaseAll();
    EXPECT_EQ(sessions->liveInhibitions(), 0);
    EXPECT_EQ(display->calls.count("suspend(off)"), 1u);
    service->releaseAll(); // nothing held: nothing to undo
    EXPECT_EQ(display->calls.count("suspend(off)"), 1u);
    send({true});
    drain();
    EXPECT_EQ(sessions->calls.count("inhibit(zelto-host,Zelto session active)"), 2u);
}

// When the inhibit fails, the failure is logged under "Inhibit" and the screen saver is still
// suspended.
TEST_F(SystemControlFixture, KeepAwakeWithoutALoginManagerStillSuspendsTheScreenSaver) {
    test::LogCapture logs;
    sessions->failWith = "cannot reach the system bus: No such file or directory";
    send({true});
    service->handle(SystemCommand{SystemCommand::SleepDisplays{}});
    ASSERT_TRUE(display->calls.waitFor("sleep"));
    EXPECT_EQ(display->calls.count("suspend(on)"), 1u);
    EXPECT_EQ(logs.matching("system command failed (Inhibit): cannot reach").size(), 1u);
}

// Of the three sessions, bob's has uid 1001 and the ssh one has no seat. Only c2, owned by uid
// 1000 on seat0, is locked.
TEST_F(SystemControlFixture, LockLocksTheHostUsersSession) {
    sessions->list = {
        {"c1", 1001, "bob", "seat0"}, {"ssh", 1000, "ann", ""}, {"c2", 1000, "ann", "seat0"}};
    service->handle(SystemCommand{SystemCommand::LockScreen{}});
    drain();
    EXPECT_EQ(sessions->calls.calls(), (std::vector<std::string>{"lock(c2)"}));
}

// With no session for the host's uid, the session manager gets no call at all, and one line is
// logged under LockSession.
TEST_F(SystemControlFixture, LockWithoutASessionIsLogged) {
    test::LogCapture logs;
    sessions->list = {{"c1", 1001, "bob", "seat0"}};
    service->handle(SystemCommand{SystemCommand::LockScreen{}});
    drain();
    EXPECT_EQ(sessions->calls.count(), 0u);
    EXPECT_EQ(logs.matching("system command failed (LockSession): the host's user has no login "
                            "session")
                  .size(),
              1u);
}

} // namespace
} // namespace zelto
