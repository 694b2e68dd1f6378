#include "host/app/HostMenuState.h"

#include <gtest/gtest.h>

#include <deque>

namespace zelto {
namespace {

// Work posted to "the main thread" waits here until the test runs it.
class QueuedMain final : public MainExecutor {
public:
    void post(std::function<void()> work) override { work_.push_back(std::move(work)); }
    bool isMainThread() const override { return true; }
    void drain() {
        while (!work_.empty()) {
            auto next = std::move(work_.front());
            work_.pop_front();
            next();
        }
    }

private:
    std::deque<std::function<void()>> work_;
};

class RecordingBackend final : public MenuBackend {
public:
    std::vector<std::string> calls;
    std::int64_t paired = 2;
    std::string currentPIN = "123456";
    bool fixedPIN = false;
    std::optional<std::string> console = "alice";
    bool port = true;
    bool magnify = false;
    bool login = false;
    std::vector<ClientSummary> clients;
    std::optional<NetworkStatus> status;

    bool screenGranted() override { return true; }
    bool accessibilityGranted() override { return false; }
    void requestAccessibility() override { calls.push_back("requestAccessibility"); }
    std::int64_t pairedCount() override { return paired; }
    std::string pin() override { return currentPIN; }
    void regeneratePIN() override {
        calls.push_back("regeneratePIN");
        if (!fixedPIN)
            currentPIN = "654321";
    }
    std::optional<std::string> consoleUser() override { return console; }
    std::string processUser() override { return "alice"; }
    bool ownsPort() override { return port; }
    std::optional<NetworkStatus> network() override { return status; }
    std::optional<std::string> computerName() override { return "Studio"; }
    bool magnifyAsCommandScroll() override { return magnify; }
    void toggleMagnify() override {
        calls.push_back("toggleMagnify");
        magnify = !magnify;
    }
    bool startAtLogin() override { return login; }
    void setStartAtLogin(bool on) override {
        calls.push_back(on ? "install" : "uninstall");
        login = on;
    }
    void clientSummaries(std::function<void(std::vector<ClientSummary>)> completion) override {
        completion(clients);
    }
    void closeClients(const std::string& reason) override {
        calls.push_back("closeClients:" + reason + " paired=" + std::to_string(paired));
    }
    void revokeAllDevices() override {
        calls.push_back("revokeAll");
        paired = 0;
    }
    void openURL(const std::string& url) override { calls.push_back("open:" + url); }
};

class HostMenuStateTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<QueuedMain> main = std::make_shared<QueuedMain>();
    std::shared_ptr<HostMenuState> state = std::make_shared<HostMenuState>(backend, main);
    int changes = 0;

    void SetUp() override {
        state->onContentChanged = [this] { ++changes; };
    }
};

TEST_F(HostMenuStateTest, BeforeTheFirstRefreshNobodyOwnsThePortElsewhere) {
    EXPECT_EQ(state->statusLine(), "Waiting for a device…");
    EXPECT_EQ(state->pin, "");
}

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
    EXPECT_FALSE(state->axGranted);
    EXPECT_EQ(state->computerName, "Studio");

    backend->port = false;
    state->refresh();
    main->drain();
    EXPECT_EQ(state->statusLine(), "Standing by — another user session owns port 47900");
    EXPECT_EQ(state->statusColor(), StatusColor::red);
}

TEST_F(HostMenuStateTest, AListArrivingAfterTheStateIsGoneIsDropped) {
    state->refresh();
    state.reset();
    main->drain(); // must not touch the destroyed state
    SUCCEED();
}

TEST_F(HostMenuStateTest, ConsoleLineOnlyForAnotherUser) {
    state->refresh();
    EXPECT_EQ(state->consoleLine(), std::nullopt);
    backend->console = "bob";
    state->refresh();
    EXPECT_EQ(state->consoleLine(), "Console session: bob");
    backend->console = std::nullopt;
    state->refresh();
    EXPECT_EQ(state->consoleLine(), "Console session: login window");
}

TEST_F(HostMenuStateTest, RevokeAllSaysGoodbyeBeforeForgettingTheDevices) {
    state->refresh();
    state->revokeAll();
    ASSERT_EQ(backend->calls.size(), 2u);
    EXPECT_EQ(backend->calls[0], "closeClients:Pairings were revoked on the Mac. paired=2");
    EXPECT_EQ(backend->calls[1], "revokeAll");
    EXPECT_EQ(state->pairedCount, 0);

    backend->calls.clear();
    state->disconnectAll();
    EXPECT_EQ(backend->calls, std::vector<std::string>{"closeClients:Disconnected from the Mac. "
                                                       "paired=0"});
}

TEST_F(HostMenuStateTest, SettingsFlipTheStoredValue) {
    state->refresh();
    state->toggleMagnify();
    EXPECT_TRUE(state->magnifyAsCommandScroll);
    state->toggleStartAtLogin();
    state->toggleStartAtLogin();
    EXPECT_EQ(backend->calls,
              (std::vector<std::string>{"toggleMagnify", "install", "uninstall"}));
    EXPECT_FALSE(state->startAtLogin);
}

TEST_F(HostMenuStateTest, RegeneratePIN) {
    state->refresh();
    state->regeneratePIN();
    EXPECT_EQ(state->pin, "654321");
    backend->fixedPIN = true;
    backend->currentPIN = "111111";
    state->regeneratePIN();
    EXPECT_EQ(state->pin, "111111") << "a fixed PIN stays";
}

} // namespace
} // namespace zelto
