// Accounts, pictures, switching, unlocking and password checks of the user session manager, over
// fakes of the password database, login records, login manager, PAM and the picture decoder.
#include "host/services/system/SystemUserSessionManager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/FakeConsoleUserSource.h"
#include "tests/support/FakeSystemFacilities.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

using Account = UserSessionManager::Account;
using OutcomeKind = UserSessionManager::SwitchOutcome::Kind;
using Verdict = PasswordChecker::Verdict;

// Each test gets a manager wired to fakes and to lambdas over the fixture's own fields. A test
// changes passwd, loggedIn, files or toolStatus, and the next manager call sees the change.
struct UserSessionFixture : ::testing::Test {
    std::shared_ptr<FakeConsoleUserSource> console =
        std::make_shared<FakeConsoleUserSource>(std::string("bob"));
    std::shared_ptr<test::FakeLoginSessions> sessions = std::make_shared<test::FakeLoginSessions>();
    std::shared_ptr<test::FakePasswordChecker> passwords =
        std::make_shared<test::FakePasswordChecker>();
    std::shared_ptr<test::FakeDisplayControl> display =
        std::make_shared<test::FakeDisplayControl>();
    std::shared_ptr<test::FakeImageTranscoder> images =
        std::make_shared<test::FakeImageTranscoder>();
    // uid 0 and the nologin svc entry are not listed. The duplicate ann entry adds no second
    // account: the first one wins, as the full name "Ann A" and the /home/ann picture paths show.
    std::vector<PasswdEntry> passwd{
        {"root", 0, "root", "/root", "/bin/bash"},
        {"zoe", 1002, "Zoe Z,,,", "/home/zoe", "/bin/bash"},
        {"bob", 1001, "", "/home/bob", "/bin/bash"},
        {"ann", 1000, "Ann A", "/home/ann", "/bin/bash"},
        {"svc", 1003, "", "/srv", "/usr/sbin/nologin"},
        {"ann", 1000, "Ann again", "/home/ann2", "/bin/bash"}, // a second name service
    };
    std::set<std::string> loggedIn{"ann", "root"};
    std::map<std::string, std::string> files;
    // Each argv passed to runStatus is kept here in order, and every run returns toolStatus.
    std::vector<std::vector<std::string>> ran;
    int toolStatus = 0;
    // Each wait is recorded as its distance from the fake clock when waiting starts, that is, the
    // delay the manager adds after the check itself.
    std::vector<std::chrono::steady_clock::duration> waits;
    std::chrono::steady_clock::time_point fakeNow =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::chrono::steady_clock::duration checkTakes = std::chrono::milliseconds(0);
    std::unique_ptr<SystemUserSessionManager> manager;

    void SetUp() override {
        SystemUserSessionManager::Dependencies d;
        d.console = console;
        d.sessions = sessions;
        d.passwords = passwords;
        d.display = display;
        d.images = images;
        d.passwdEntries = [this] { return passwd; };
        d.loggedInNames = [this] { return loggedIn; };
        d.readFile = [this](const std::string& path) -> std::optional<Bytes> {
            auto it = files.find(path);
            if (it == files.end())
                return std::nullopt;
            return Bytes(it->second.begin(), it->second.end());
        };
        d.runStatus = [this](const std::vector<std::string>& argv) {
            ran.push_back(argv);
            return toolStatus;
        };
        // Time passes only by waiting, and each check takes checkTakes.
        d.waitUntil = [this](std::chrono::steady_clock::time_point t) {
            waits.push_back(t - fakeNow);
            // max keeps the clock from going back when the manager waits for a time already
            // passed.
            fakeNow = std::max(fakeNow, t);
        };
        d.now = [this] { return fakeNow; };
        // A password check moves the fake clock by checkTakes. This keeps a delay measured from
        // the start of a check apart from the check's own length.
        passwords->onCheck = [this] { fakeNow += checkTakes; };
        // processUid 1000 makes ann the host's user, whose session attemptUnlock looks for.
        d.processUid = 1000;
        d.accountsServiceDir = "/as";
        manager = std::make_unique<SystemUserSessionManager>(std::move(d));
    }
};

TEST_F(UserSessionFixture, AccountsAreFilteredNamedFlaggedAndSorted) {
    const auto accounts = manager->accounts();
    // The fields are uid, username, fullName, isLoggedIn and isActive. bob comes first as the
    // console user, with his login name as full name since his gecos field is empty. ann and zoe
    // follow by name, and root and svc are left out.
    const std::vector<Account> expected{
        {1001, "bob", "bob", false, true},
        {1000, "ann", "Ann A", true, false},
        {1002, "zoe", "Zoe Z", false, false},
    };
    ASSERT_EQ(accounts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(accounts[i].uid, expected[i].uid) << i;
        EXPECT_EQ(accounts[i].username, expected[i].username) << i;
        EXPECT_EQ(accounts[i].fullName, expected[i].fullName) << i;
        EXPECT_EQ(accounts[i].isLoggedIn, expected[i].isLoggedIn) << i;
        EXPECT_EQ(accounts[i].isActive, expected[i].isActive) << i;
    }
}

TEST_F(UserSessionFixture, NobodyAtTheConsoleMakesNoAccountActive) {
    console->setConsoleUser(std::nullopt);
    for (const auto& a : manager->accounts())
        EXPECT_FALSE(a.isActive) << a.username;
    EXPECT_TRUE(manager->accounts()[0].isLoggedIn); // ann, first by name, still logged in
}

TEST_F(UserSessionFixture, PicturesComeFromAccountsServiceThenTheFaceFile) {
    // The AccountsService icon named in the user file wins over the default icon and ~/.face.
    files["/as/users/ann"] = "[User]\nIcon=/pics/ann.jpg\n";
    // The result shows the 1024x512 icon named in the user file, scaled to 256x128 and encoded as
    // "png:" plus its size.
    files["/pics/ann.jpg"] = "1024x512";
    files["/as/icons/ann"] = "64x64";
    files["/home/ann/.face"] = "32x32";
    EXPECT_EQ(manager->avatarPNG("ann"),
              Bytes({'p', 'n', 'g', ':', '2', '5', '6', 'x', '1', '2', '8'}));
    // Without one, ~/.face; a picture of 100 × 50 keeps its size.
    files["/home/zoe/.face"] = "100x50";
    const auto zoe = manager->avatarPNG("zoe");
    ASSERT_TRUE(zoe);
    EXPECT_EQ(std::string(zoe->begin(), zoe->end()), "png:100x50");
    // Nothing usable: no picture.
    files["/home/bob/.face"] = "not a picture";
    EXPECT_EQ(manager->avatarPNG("bob"), std::nullopt);
    // A name that is not a listed account, here one with a path step in it, gives no picture.
    EXPECT_EQ(manager->avatarPNG("../etc"), std::nullopt);
}

TEST_F(UserSessionFixture, APictureOverTheSizeLimitGivesWayToTheNextSource) {
    files["/as/icons/ann"] = "300x300";
    files["/home/ann/.face"] = "40x40";
    images->padding["300x300"] = kAvatarMaxBytes; // "png:256x256" plus this is over the limit
    const auto png = manager->avatarPNG("ann");
    ASSERT_TRUE(png);
    // The AccountsService icon comes out over kAvatarMaxBytes, so the ~/.face picture is used
    // instead.
    EXPECT_EQ(std::string(png->begin(), png->end()), "png:40x40");
    images->padding["40x40"] = kAvatarMaxBytes - std::string("png:40x40").size(); // exactly at it
    // A result of exactly kAvatarMaxBytes is still accepted.
    EXPECT_EQ(manager->avatarPNG("ann")->size(), kAvatarMaxBytes);
}

TEST_F(UserSessionFixture, SwitchOutcomes) {
    struct Case {
        const char* name;
        std::uint32_t uid;
        std::vector<LoginSessions::Session> list;
        std::optional<std::string> busFails;
        std::optional<std::string> activateFails;
        int toolStatus;
        OutcomeKind kind;
        std::string message;
        std::vector<std::string> busCalls;
        std::size_t toolRuns;
    };
    // A session of the uid on a seat is activated. With no seat session, no session at all or an
    // unreachable login manager, dm-tool switch-to-user is run with the login name; status 0 means
    // switched, and a non-zero status (1 or -1 here) means unavailable. An activation error ends
    // in failed with its message and no tool run. A uid that is not a listed account fails before
    // any session action or tool run.
    const std::vector<Case> cases{
        {"session on a seat",
         1002,
         {{"c5", 1002, "zoe", "seat0"}},
         {},
         {},
         0,
         OutcomeKind::switched,
         "",
         {"activate(c5)"},
         0},
        {"activation refused",
         1002,
         {{"c5", 1002, "zoe", "seat0"}},
         {},
         "ActivateSession: denied",
         0,
         OutcomeKind::failed,
         "ActivateSession: denied",
         {"activate(c5)"},
         0},
        {"only a remote session: display manager",
         1002,
         {{"s1", 1002, "zoe", ""}},
         {},
         {},
         0,
         OutcomeKind::switched,
         "",
         {},
         1},
        {"display manager refuses", 1002, {}, {}, {}, 1, OutcomeKind::unavailable, "", {}, 1},
        {"no display manager tool", 1002, {}, {}, {}, -1, OutcomeKind::unavailable, "", {}, 1},
        {"no login manager",
         1002,
         {},
         "cannot reach the system bus",
         {},
         0,
         OutcomeKind::switched,
         "",
         {},
         1},
        {"not a listed account",
         1003,
         {{"c6", 1003, "svc", "seat0"}},
         {},
         {},
         0,
         OutcomeKind::failed,
         "uid 1003 is not a listed account",
         {},
         0},
        {"root is not listed",
         0,
         {{"c0", 0, "root", "seat0"}},
         {},
         {},
         0,
         OutcomeKind::failed,
         "uid 0 is not a listed account",
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessions->list = c.list;
        sessions->failWith = c.busFails;
        sessions->actionFailWith = c.activateFails;
        // The fakes keep their state between cases, so calls and runs are cleared and every field
        // is set again.
        sessions->calls.clear();
        ran.clear();
        toolStatus = c.toolStatus;
        const auto outcome = manager->switchToUser(c.uid);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(sessions->calls.calls(), c.busCalls);
        ASSERT_EQ(ran.size(), c.toolRuns);
        if (c.toolRuns == 1) {
            // Every tool run in these cases is for zoe, uid 1002, so the argv names her login.
            EXPECT_EQ(ran[0], (std::vector<std::string>{"dm-tool", "switch-to-user", "zoe"}));
        }
    }
}

TEST_F(UserSessionFixture, TheDisplayManagerToolDecidesWhenNoSessionExists) {
    // The real tool runner, with stand-in tools that record their arguments.
    test::TempDir dir;
    const auto record = dir.path() / "args";
    // Writes an executable shell script that saves its arguments to the args file and exits with
    // the given status.
    auto tool = [&](const std::string& name, int status) {
        const auto path = dir.path() / name;
        test::writeFile(path,
                        "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\nexit " +
                            std::to_string(status) + "\n",
                        0755);
        return path.string();
    };
    // system() is built with null services here, and only its runStatus is used.
    const auto real =
        SystemUserSessionManager::Dependencies::system(nullptr, nullptr, nullptr, nullptr, nullptr);
    struct Case {
        std::string tool;
        OutcomeKind kind;
        bool ran;
    };
    const Case cases[] = {
        {tool("dm-ok", 0), OutcomeKind::switched, true},
        {tool("dm-refuses", 3), OutcomeKind::unavailable, true},
        {(dir.path() / "missing").string(), OutcomeKind::unavailable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // The record is removed first, so a case whose tool never ran leaves it empty.
        std::filesystem::remove(record);
        SystemUserSessionManager::Dependencies d;
        d.console = console;
        d.sessions = sessions;
        d.passwdEntries = [this] { return passwd; };
        d.loggedInNames = [this] { return loggedIn; };
        d.runStatus = real.runStatus;
        // dmTool replaces the default tool path. A path with no file behind it gives unavailable
        // and nothing is recorded.
        d.dmTool = c.tool;
        SystemUserSessionManager withTools(std::move(d));
        EXPECT_EQ(withTools.switchToUser(1002).kind, c.kind);
        EXPECT_EQ(test::readFile(record), c.ran ? "switch-to-user zoe\n" : "");
    }
}

TEST_F(UserSessionFixture, PasswordChecksWaitAlikeForWrongPasswordsAndUnknownUsers) {
    test::LogCapture logs(true);
    // Each check takes 300 ms on the fake clock.
    checkTakes = std::chrono::milliseconds(300);
    passwords->passwords["ann"] = "s3cret-pw";
    passwords->unavailable["zoe"] = true;
    struct Case {
        std::string user, password;
        bool valid;
        bool waited;
    };
    const Case cases[] = {
        {"ann", "s3cret-pw", true, false},
        {"ann", "wrong-pw-1", false, true},
        {"ghost", "s3cret-pw", false, true}, // unknown user: the same wait as a wrong password
        {"zoe", "zoe-pw-22", false, false},  // cannot be checked: no wait, not a wrong password
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        fakeNow += std::chrono::seconds(10); // no check is held back by the one before
        waits.clear();
        EXPECT_EQ(manager->verifyCredentials(c.user, c.password), c.valid);
        // Only a failed check waits. A user whose password cannot be checked gets false at once.
        ASSERT_EQ(waits.size(), c.waited ? 1u : 0u);
        if (c.waited) { // the answer comes kFailedCheckDelay after the check began
            EXPECT_EQ(waits[0], kFailedCheckDelay - checkTakes);
        }
    }
    // The unavailable case is logged once by user name, and no log record holds any password that
    // was tried.
    EXPECT_EQ(logs.matching("password check unavailable for user zoe").size(), 1u);
    for (const auto& r : logs.records())
        for (const char* pw : {"s3cret-pw", "wrong-pw-1", "zoe-pw-22"})
            EXPECT_EQ(r.message.find(pw), std::string::npos) << r.message;
}

TEST_F(UserSessionFixture, AfterAFailureTheNextCheckOfAnyUserWaits) {
    passwords->passwords["ann"] = "s3cret-pw";
    passwords->passwords["bob"] = "b0b-pw-77";
    checkTakes = std::chrono::seconds(2); // as a real failed check takes about that long
    const auto start = fakeNow;
    struct Step {
        const char* user;
        const char* password;
        bool valid;
        std::chrono::milliseconds answeredAt; // after start
    };
    // The steps fit a kFailedCheckDelay of 2.5 s and a 2 s check. ann fails at 2 s and is answered
    // at 2.5 s. bob cannot start until 2.5 s after that failure, at 4.5 s, and passes at 6.5 s.
    // ann's second try starts at once, fails at 8.5 s and is answered at 9 s. ghost starts at 11
    // s, its check ends at 13 s, and it is answered at 13.5 s.
    const Step steps[] = {
        {"ann", "wrong-1", false, std::chrono::milliseconds(2500)},
        // Starts 2.5 s after the failure (at 4.5 s): even a right password waits its turn.
        {"bob", "b0b-pw-77", true, std::chrono::milliseconds(6500)},
        {"ann", "wrong-2", false, std::chrono::milliseconds(9000)},
        {"ghost", "x", false, std::chrono::milliseconds(13500)},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.user);
        EXPECT_EQ(manager->verifyCredentials(s.user, s.password), s.valid);
        EXPECT_EQ(fakeNow - start, s.answeredAt);
    }
}

TEST_F(UserSessionFixture, UnlockChecksThePasswordOfALockedSessionThenUnlocksIt) {
    using Unlock = UserSessionManager::UnlockOutcome;
    passwords->passwords["ann"] = "pw-ann";
    struct Case {
        const char* name;
        bool locked;
        std::string password;
        Unlock result;
        std::vector<std::string> busCalls;
        std::size_t checks;
        bool checksUnavailable = false;
        std::optional<std::string> busFails = std::nullopt;
        std::optional<std::string> unlockFails = std::nullopt;
    };
    // The host's user is ann, uid 1000, with session c2. A wrong password or unavailable checks
    // stop before any unlock. An unreachable login manager stops before the password is checked. A
    // refused unlock still counts one check and one unlock call.
    const Case cases[] = {
        {"not locked: nothing checked", false, "pw-ann", Unlock::nothingLocked, {}, 0},
        {"locked, wrong password", true, "nope", Unlock::passwordRejected, {}, 1},
        {"locked, right password", true, "pw-ann", Unlock::unlocked, {"unlock(c2)"}, 1},
        {"password checks unavailable", true, "pw-ann", Unlock::notPossible, {}, 1, true},
        {"login manager unreachable", true, "pw-ann", Unlock::notPossible, {}, 0, false, "no bus"},
        {"login manager refuses the unlock",
         true,
         "pw-ann",
         Unlock::notPossible,
         {"unlock(c2)"},
         1,
         false,
         std::nullopt,
         "denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessions->list = {{"c2", 1000, "ann", "seat0"}, {"c3", 1001, "bob", "seat0"}};
        // locked is set for every case, since the map is not cleared between them.
        sessions->locked["c2"] = c.locked;
        sessions->failWith = c.busFails;
        sessions->actionFailWith = c.unlockFails;
        // unavailable is set or erased each time, so no case inherits the one before.
        if (c.checksUnavailable)
            passwords->unavailable["ann"] = true;
        else
            passwords->unavailable.erase("ann");
        sessions->calls.clear();
        passwords->calls.clear();
        EXPECT_EQ(manager->attemptUnlock(c.password), c.result);
        EXPECT_EQ(sessions->calls.calls(), c.busCalls);
        EXPECT_EQ(passwords->calls.count(), c.checks);
        if (c.checks) {
            EXPECT_EQ(passwords->calls.calls()[0], "check(ann)");
        }
    }
    sessions->failWith.reset();
    sessions->actionFailWith.reset();
    passwords->unavailable.erase("ann");
    sessions->list.clear(); // no session of the host's user
    // With no session for uid 1000 there is nothing to unlock, whatever the password.
    EXPECT_EQ(manager->attemptUnlock("pw-ann"), Unlock::nothingLocked);
}

TEST_F(UserSessionFixture, UnlockAfterASwitchUnlocksTheTargetsSessionWithItsPassword) {
    using Unlock = UserSessionManager::UnlockOutcome;
    passwords->passwords["ann"] = "pw-ann";
    passwords->passwords["zoe"] = "pw-zoe";
    sessions->list = {{"c2", 1000, "ann", "seat0"}, {"c5", 1002, "zoe", "seat0"}};
    sessions->locked["c2"] = true;
    sessions->locked["c5"] = true;
    // Another user's password is no password of this one.
    EXPECT_EQ(manager->attemptUnlockAfterSwitch(1002, "pw-ann"), Unlock::passwordRejected);
    EXPECT_EQ(manager->attemptUnlockAfterSwitch(1002, "pw-zoe"), Unlock::unlocked);
    // uid 1003 is not listed, so nothing is checked or unlocked. The call lists show zoe's
    // password checked twice and only c5 unlocked, never ann's c2.
    EXPECT_EQ(manager->attemptUnlockAfterSwitch(1003, "anything"), Unlock::notPossible);
    EXPECT_EQ(sessions->calls.calls(), (std::vector<std::string>{"unlock(c5)"}));
    EXPECT_EQ(passwords->calls.calls(), (std::vector<std::string>{"check(zoe)", "check(zoe)"}));
}

TEST_F(UserSessionFixture, SecureInputIsAKeyboardGrabElsewhere) {
    EXPECT_FALSE(manager->secureInputActive());
    // A grab reported by the display control makes secure input active.
    display->grabbed = true;
    EXPECT_TRUE(manager->secureInputActive());
}

TEST_F(UserSessionFixture, ConsoleUserComesFromTheSource) {
    EXPECT_EQ(manager->consoleUser(), "bob");
    std::vector<std::optional<std::string>> seen;
    // The observer is called once per change, in order, and a cleared console user arrives as
    // nullopt.
    manager->observeConsoleUser([&](std::optional<std::string> u) { seen.push_back(u); });
    console->setConsoleUser(std::string("ann"));
    console->setConsoleUser(std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::string("ann"), std::nullopt}));
}

} // namespace
} // namespace zelto
