#pragma once
// A menu backend that records what the tray asks of the host and answers from plain fields, and a
// main executor whose posted work runs only when the test drains it.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host/app/MenuBackend.h"
#include "host/base/MainExecutor.h"
#include "host/platform/x11/X11Desktop.h"

namespace zelto::test {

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
    std::optional<PairingState::Lock> lock;
    std::optional<std::string> console = "alice";
    bool port = true;
    PortUse use = PortUse::anotherUsersHost;
    // Who holds the port, as far as it is known.
    std::optional<std::string> holderProgram;
    std::optional<int> holderPid;
    std::optional<std::string> holderUser;
    bool magnify = false;
    bool login = false;
    std::vector<ClientSummary> clients;
    std::optional<NetworkStatus> status;

    bool screen = true;
    bool input = false;
    bool screenGranted() override { return screen; }
    bool accessibilityGranted() override { return input; }
    DesktopTexts texts = zelto::desktopTexts(X11Desktop().phrases());
    DesktopTexts desktopTexts() override { return texts; }
    std::int64_t pairedCount() override { return paired; }
    std::string pin() override { return currentPIN; }
    bool pinIsFixed() override { return fixedPIN; }
    std::optional<PairingState::Lock> pairingLock() override { return lock; }
    void allowPairingNow() override {
        calls.push_back("allowPairingNow");
        lock.reset();
    }
    void regeneratePIN() override {
        calls.push_back("regeneratePIN");
        if (!fixedPIN)
            currentPIN = "654321";
    }
    std::optional<std::string> consoleUser() override { return console; }
    std::string processUser() override { return "alice"; }
    bool ownsPort() override { return port; }
    PortHolding portHolding() override { return {use, holderProgram, holderPid, holderUser}; }
    std::optional<NetworkStatus> network() override { return status; }
    std::optional<std::string> name = "Studio";
    std::optional<std::string> computerName() override { return name; }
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
    // False: as if no program to open addresses were installed.
    bool opens = true;
    bool openURL(const std::string& url) override {
        calls.push_back("open:" + url);
        return opens;
    }
    std::optional<std::string> storeFailure() override { return unsaved; }
    // A notice is gone once seen; a failure (`noticeOnly` false) stays.
    void storeNoticeSeen(const std::string& shown) override {
        calls.push_back("seen:" + shown);
        if (noticeOnly && unsaved == shown)
            unsaved.reset();
    }
    std::optional<std::string> unsaved;
    bool noticeOnly = false;
};

} // namespace zelto::test
