// The login manager over D-Bus, against a logind stand-in on a private bus: sessions, lock state,
// lock, unlock, activation and the idle inhibition; and the system commands and unlock flow of
// the services on top of it.
#include "host/platform/linux/LogindSessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/services/system/SystemControlService.h"
#include "host/services/system/SystemUserSessionManager.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeConsoleUserSource.h"
#include "tests/support/FakeSystemFacilities.h"
#include "tests/support/LogindMock.h"
#include "tests/support/ScopedEnv.h"

namespace zelto {
namespace {

// The stand-in notices a dropped inhibition on its own loop, so a count is awaited rather than
// read once.
using test::eventually;

// A single LogindMock serves the whole suite, so sessions one test adds remain visible to later
// tests. The logind member is built with the fixture, before SetUp sets the bus address, so these
// tests depend on it looking up the address only when a method is called.
class LogindSessionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mock_ = new test::LogindMock(); }
    static void TearDownTestSuite() {
        delete mock_;
        mock_ = nullptr;
    }
    void SetUp() override {
        if (!mock_->available())
            GTEST_SKIP() << mock_->whyNot();
        // Held in a unique_ptr so the variable is set only for tests that are not skipped, and
        // restored when the fixture is destroyed.
        env_ = std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", mock_->address());
    }

    static test::LogindMock* mock_;
    std::unique_ptr<test::ScopedEnv> env_;
    LogindSessions logind;
};
test::LogindMock* LogindSessionsTest::mock_ = nullptr;

// One ordered scenario: sessions added once are shared by the steps below.
TEST_F(LogindSessionsTest, SessionsLockUnlockActivate) {
    mock_->addSession("c1", "seat0", 1000, "ann", true);
    mock_->addSession("s9", "seat1", 1001, "bob", false);
    const auto sessions = logind.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // Keyed by id so the checks do not depend on the order sessions() returns.
    std::map<std::string, LoginSessions::Session> byID;
    for (const auto& s : sessions)
        byID[s.id] = s;
    EXPECT_EQ(byID["c1"].uid, 1000u);
    EXPECT_EQ(byID["c1"].user, "ann");
    EXPECT_EQ(byID["c1"].seat, "seat0");
    EXPECT_EQ(byID["s9"].seat, "seat1");

    EXPECT_FALSE(logind.isLocked("c1"));
    mock_->setLocked("c1", true);
    EXPECT_TRUE(logind.isLocked("c1"));
    // Resets the lock state so the lock, unlock and activate calls below, and later tests, start
    // with an unlocked session.
    mock_->setLocked("c1", false);

    logind.lock("c1");
    logind.unlock("c1");
    logind.activate("s9");
    std::vector<std::string> wanted{"LockSession c1", "UnlockSession c1", "ActivateSession s9"};
    std::vector<std::string> seen;
    // Keeps only the three methods, in call order; any other calls the mock logged are ignored.
    for (const auto& call : mock_->calls())
        if (call.rfind("LockSession", 0) == 0 || call.rfind("UnlockSession", 0) == 0 ||
            call.rfind("ActivateSession", 0) == 0)
            seen.push_back(call);
    EXPECT_EQ(seen, wanted);

    // An unknown session id surfaces as LoginSessionError, not as false.
    EXPECT_THROW(logind.isLocked("nosuch"), LoginSessionError);
}

TEST_F(LogindSessionsTest, AnInhibitionLastsAsLongAsItsLock) {
    auto lock = logind.inhibitIdle("zelto-host", "Zelto session active");
    // The mock lists each inhibitor as what, who, why and mode joined by colons; here that is one
    // idle block.
    EXPECT_EQ(mock_->inhibitors(),
              (std::vector<std::string>{"idle:zelto-host:Zelto session active:block"}));
    lock.reset();
    EXPECT_TRUE(eventually([&] { return mock_->inhibitors().empty(); }));
}

TEST_F(LogindSessionsTest, KeepAwakeTwiceHoldsOneInhibitorAndReleaseAllNone) {
    auto display = std::make_shared<test::FakeDisplayControl>();
    SystemControlService::Dependencies deps;
    deps.sessions = std::make_shared<LogindSessions>();
    deps.display = display;
    deps.launch = [](const std::vector<std::string>&) {};
    deps.processUid = 1000;
    auto service = std::make_shared<SystemControlService>(std::move(deps));

    service->handle(SystemCommand{SystemCommand::Caffeinate{true}});
    service->handle(SystemCommand{SystemCommand::Caffeinate{true}});
    service->handle(SystemCommand{SystemCommand::SleepDisplays{}});
    // The sleep command follows both Caffeinate commands, so waiting for the display's sleep call
    // is what this test relies on for the inhibitor count to be final.
    ASSERT_TRUE(display->calls.waitFor("sleep"));
    EXPECT_EQ(mock_->inhibitors().size(), 1u);

    service->releaseAll();
    EXPECT_TRUE(eventually([&] { return mock_->inhibitors().empty(); }));

    // A false Caffeinate after a true one, followed by releaseAll(), must again leave no
    // inhibitor.
    service->handle(SystemCommand{SystemCommand::Caffeinate{true}});
    service->handle(SystemCommand{SystemCommand::Caffeinate{false}});
    service->releaseAll();
    EXPECT_TRUE(eventually([&] { return mock_->inhibitors().empty(); }));
}

TEST_F(LogindSessionsTest, TheUnlockFlowUnlocksOnlyALockedSessionWithTheRightPassword) {
    const uid_t me = ::getuid();
    // The session belongs to the test process's own uid, which matches processUid and the single
    // passwd entry below.
    mock_->addSession("u1", "seat0", static_cast<std::uint32_t>(me), "me", true);
    auto passwords = std::make_shared<test::FakePasswordChecker>();
    passwords->passwords["me"] = "right";
    SystemUserSessionManager::Dependencies d;
    d.console = std::make_shared<FakeConsoleUserSource>();
    d.sessions = std::make_shared<LogindSessions>();
    d.passwords = passwords;
    d.passwdEntries = [me] {
        return std::vector<PasswdEntry>{{"me", static_cast<std::uint32_t>(me), "", "/", "/bin/sh"}};
    };
    d.loggedInNames = [] { return std::set<std::string>{}; };
    // The stubs give no files, a failing command status and an immediate return from waits, so
    // only the session and password paths matter.
    d.readFile = [](const std::string&) { return std::nullopt; };
    d.runStatus = [](const std::vector<std::string>&) { return -1; };
    d.waitUntil = [](std::chrono::steady_clock::time_point) {};
    d.processUid = me;
    SystemUserSessionManager manager(std::move(d));

    auto unlocks = [&] {
        std::size_t n = 0;
        for (const auto& call : mock_->calls())
            n += call == "UnlockSession u1";
        return n;
    };
    using Unlock = UserSessionManager::UnlockOutcome;
    // u1 was added unlocked, so even the right password reports nothing locked.
    EXPECT_EQ(manager.attemptUnlock("right"), Unlock::nothingLocked);
    mock_->setLocked("u1", true);
    EXPECT_EQ(manager.attemptUnlock("wrong"), Unlock::passwordRejected);
    // A rejected password must not reach logind at all.
    EXPECT_EQ(unlocks(), 0u);
    EXPECT_EQ(manager.attemptUnlock("right"), Unlock::unlocked);
    EXPECT_EQ(unlocks(), 1u);
}

TEST(LogindSessionsWithoutBusTest, AnUnreachableBusIsAnError) {
    test::TempDir dir;
    // The socket path lies in an empty temporary directory, so every call below fails to connect
    // and must throw.
    test::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string());
    LogindSessions logind;
    EXPECT_THROW(logind.sessions(), LoginSessionError);
    EXPECT_THROW(logind.inhibitIdle("a", "b"), LoginSessionError);
    EXPECT_THROW(logind.lock("c1"), LoginSessionError);
}

} // namespace
} // namespace zelto
