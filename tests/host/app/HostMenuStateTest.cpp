#include "host/app/HostMenuState.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/FakeMenuBackend.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using test::QueuedMain;
using test::RecordingBackend;

// Members are initialised in declaration order, so the backend, the queue and the counter all
// exist before the state is built from them.
class HostMenuStateTest : public ::testing::Test {
protected:
    // Fields the tests set here are read on the next refresh; `calls` records, as strings and in
    // order, each action the state passes to the backend.
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    // Work posted to the main thread waits here until `drain()`, so a test can look at the state
    // between the immediate part of a refresh and the client list.
    std::shared_ptr<QueuedMain> main = std::make_shared<QueuedMain>();
    // Counts hook calls: a refresh adds one at once and one more when its list is drained.
    int changes = 0;
    // Held by a shared pointer so that one test can drop it and check, through a weak pointer,
    // that queued work does not keep it alive. The hook captures the fixture, which outlives the
    // state.
    std::shared_ptr<HostMenuState> state = std::make_shared<HostMenuState>(
        backend, main, HostMenuState::Hooks{.contentChanged = [this] { ++changes; }});
};

// With nothing read yet, there is no client, no port owner and no PIN.
TEST_F(HostMenuStateTest, BeforeTheFirstRefreshNobodyOwnsThePortElsewhere) {
    EXPECT_EQ(state->statusLine(), "Waiting for a phone or tablet…");
    EXPECT_EQ(state->pin, "");
}

// Refresh sets changes to 1 but leaves clients empty; the list lands and the count reaches 2 only
// after the drain.
TEST_F(HostMenuStateTest, RefreshReadsEverythingAndAnnouncesTwice) {
    backend->clients = {ClientSummary{"iPad", "192.168.1.30", Date{1}, std::nullopt}};
    state->refresh();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(state->clients.empty()) << "the list arrives through the main thread";
    main->drain();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(state->statusLine(), "Connected to iPad");
    EXPECT_EQ(state->statusColor(), StatusColor::green);
    EXPECT_EQ(state->pin, "123456");
    EXPECT_EQ(state->pairedCount, 2);
    EXPECT_EQ(state->reachability, "LAN only");
    EXPECT_TRUE(state->screenGranted);
    EXPECT_FALSE(state->inputGranted);
    EXPECT_EQ(state->computerName, "Studio");

    backend->port = false;
    state->refresh();
    main->drain();
    EXPECT_EQ(state->statusLine(), "Standing by — another user session owns port 47900");
    EXPECT_EQ(state->statusColor(), StatusColor::red);
    // The status line changes without a drain, so the port's holder is read during the refresh
    // itself.
    backend->use = PortUse::anotherProgram;
    state->refresh();
    EXPECT_EQ(state->statusLine(), "Port 47900 is in use by another program");
    backend->port = true;
    state->refresh();
    main->drain();
    EXPECT_EQ(state->statusLine(), "Connected to iPad") << "a port held again says nothing more";
}

// The unsaved-store message outranks the connected line and turns the colour red until a refresh
// finds it gone.
TEST_F(HostMenuStateTest, AnUnsavedStoreTakesTheStatusLineUntilItIsSaved) {
    backend->clients = {ClientSummary{"iPad", "192.168.1.30", Date{1}, std::nullopt}};
    backend->unsaved = "Cannot save trust.json: Read-only file system";
    state->refresh();
    main->drain();
    EXPECT_EQ(state->statusLine(), "Cannot save trust.json: Read-only file system");
    EXPECT_EQ(state->statusColor(), StatusColor::red);
    backend->unsaved.reset();
    state->refresh();
    main->drain();
    EXPECT_EQ(state->statusLine(), "Connected to iPad");
    EXPECT_EQ(state->statusColor(), StatusColor::green);
}

// A notice-only message stays on every refresh until statusSeen hands its text back to the
// backend; after that the next refresh shows the client line again.
TEST_F(HostMenuStateTest, ANoticeOfADamagedStoreStaysUntilThePanelThatShowedItCloses) {
    backend->clients = {ClientSummary{"iPad", "192.168.1.30", Date{1}, std::nullopt}};
    const std::string notice = "Every device must pair again: the list of paired devices could "
                               "not be read; it was kept as /d/trust.json.corrupt-1";
    backend->unsaved = notice;
    backend->noticeOnly = true;
    // Refreshes alone do not count as seen: the panel may never have been open.
    for (int i = 0; i < 2; ++i) {
        state->refresh();
        main->drain();
        EXPECT_EQ(state->statusLine(), notice);
        EXPECT_EQ(state->statusColor(), StatusColor::red);
    }
    state->statusSeen();
    EXPECT_EQ(backend->calls.back(), "seen:" + notice);
    state->refresh();
    main->drain();
    EXPECT_EQ(state->statusLine(), "Connected to iPad");
    // Nothing shown, nothing seen.
    const auto calls = backend->calls.size();
    // With no notice shown, statusSeen makes no backend call at all.
    state->statusSeen();
    EXPECT_EQ(backend->calls.size(), calls);
}

// The state is released while its list is still queued. It expires at once, and the drained task
// must neither reach it nor call the hook.
TEST_F(HostMenuStateTest, AListArrivingAfterTheStateIsGoneIsDropped) {
    state->refresh();
    ASSERT_EQ(changes, 1);
    const std::weak_ptr<HostMenuState> gone = state;
    state.reset();
    EXPECT_TRUE(gone.expired()) << "the list on its way keeps the state alive";
    main->drain();
    EXPECT_EQ(changes, 1) << "the late list reached the destroyed state";
}

// There is no line for the backend's default console user; a named user is shown, and no user at
// all reads as the login screen.
TEST_F(HostMenuStateTest, ConsoleLineOnlyForAnotherUser) {
    state->refresh();
    EXPECT_EQ(state->consoleLine(), std::nullopt);
    backend->console = "bob";
    state->refresh();
    EXPECT_EQ(state->consoleLine(), "Console session: bob");
    backend->console = std::nullopt;
    state->refresh();
    EXPECT_EQ(state->consoleLine(), "Console session: login screen");
}

// revokeAll first closes the connections with a goodbye naming the computer, then revokes, and
// zeroes the local count. The later disconnect records paired=0.
TEST_F(HostMenuStateTest, RevokeAllSaysGoodbyeBeforeForgettingTheDevices) {
    const test::LogCapture log;
    backend->clients = {ClientSummary{"iPad", "192.168.1.30", Date{1}, std::nullopt}};
    state->refresh();
    main->drain();
    state->revokeAll();
    ASSERT_EQ(backend->calls.size(), 2u);
    EXPECT_EQ(backend->calls[0], "closeClients:Pairings were revoked on Studio. paired=2");
    EXPECT_EQ(backend->calls[1], "revokeAll");
    EXPECT_EQ(state->pairedCount, 0);

    backend->calls.clear();
    state->disconnectAll();
    EXPECT_EQ(backend->calls,
              std::vector<std::string>{"closeClients:Disconnected from Studio. paired=0"});

    // The log says what was done from the panel, not only that clients went.
    EXPECT_EQ(log.standardError(),
              "[zelto] Revoke all, from the panel: forgetting every paired device (2 paired "
              "devices) and closing every connection (1 connected device)\n"
              "[zelto] Disconnect all, from the panel: closing every connection (1 connected "
              "device)\n");
}

// Start at login toggles from its current value: the first toggle installs, the second uninstalls
// and leaves it false.
TEST_F(HostMenuStateTest, SettingsFlipTheStoredValue) {
    state->refresh();
    state->toggleMagnify();
    EXPECT_TRUE(state->magnifyAsCommandScroll);
    state->toggleStartAtLogin();
    state->toggleStartAtLogin();
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"toggleMagnify", "install", "uninstall"}));
    EXPECT_FALSE(state->startAtLogin);
}

// A random PIN is replaced by the backend's next one; a fixed PIN stays the backend's current PIN.
TEST_F(HostMenuStateTest, RegeneratePIN) {
    state->refresh();
    state->regeneratePIN();
    EXPECT_EQ(state->pin, "654321");
    backend->fixedPIN = true;
    backend->currentPIN = "111111";
    state->regeneratePIN();
    EXPECT_EQ(state->pin, "111111") << "a fixed PIN stays";
}

// A lock on pairing and a guessable fixed PIN are read with everything else; lifting the lock
// goes to the host and the state reads it anew.
TEST_F(HostMenuStateTest, ALockOnPairingIsShownAndLiftedAndAGuessablePINWarnedAbout) {
    PairingState::Lock lock;
    lock.until = std::chrono::system_clock::now() + std::chrono::minutes(2);
    lock.wrongPINs = 20;
    lock.addresses = 3;
    backend->lock = lock;
    backend->fixedPIN = true;
    backend->currentPIN = "111111";
    state->refresh();
    // Passing false to the notice leaves out the sentence saying the PIN was replaced.
    ASSERT_TRUE(state->pairingLock);
    EXPECT_EQ(*state->pairingLock, MenuTexts::pairingLockNotice(lock, false));
    EXPECT_EQ(state->pinWarning, MenuTexts::guessablePINNote("111111", true));
    const int before = changes;
    // Lifting the lock makes exactly one backend call, clears the lock, and announces the change.
    state->allowPairingNow();
    EXPECT_EQ(std::count(backend->calls.begin(), backend->calls.end(), "allowPairingNow"), 1);
    EXPECT_FALSE(state->pairingLock);
    EXPECT_GT(changes, before);

    // Once the PIN is no longer fixed, the guessable-PIN warning disappears on the next refresh.
    backend->fixedPIN = false;
    state->refresh();
    EXPECT_FALSE(state->pinWarning);
}

} // namespace
} // namespace zelto
