#pragma once
#include <unistd.h>
// Recording fakes of the host services a connection calls (host state, network status, scanner,
// system commands, files, browsing, user sessions, application launching). Thread-safe. The
// state and status providers answer at once on the calling queue unless the test holds their
// completions, then `complete` releases them.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/platform/AppLauncher.h"
#include "host/services/files/FileBrowser.h"
#include "host/services/files/FileTransfer.h"
#include "host/services/scan/ServiceScanner.h"
#include "host/services/system/HostStateProvider.h"
#include "host/services/system/NetworkStatusProvider.h"
#include "host/services/system/SystemControl.h"
#include "host/services/system/UserSessionManager.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/HeldCompletions.h"

namespace zelto::test {

class FakeHostStateProvider final : public HostStateProvider {
public:
    void start() override { calls.record("start"); }
    void stop() override { calls.record("stop"); }
    void buildState(StateCompletion completion) override {
        calls.record("buildState");
        // The completion goes to answers, so whether the request is answered now or later depends
        // on how the test has set up that object.
        answers.request(std::move(completion));
    }
    HeldCompletions<HostState> answers;
    CallRecorder calls;
};

class FakeNetworkStatusProvider final : public NetworkStatusProvider {
public:
    void start() override { calls.record("start"); }
    void stop() override { calls.record("stop"); }
    void snapshot(StatusCompletion completion) override {
        calls.record("snapshot");
        answers.request(std::move(completion));
    }
    // This provider never has a cached status, so the code under test can only learn a status
    // through snapshot().
    std::optional<NetworkStatus> current() const override { return std::nullopt; }
    HeldCompletions<NetworkStatus> answers;
    CallRecorder calls;
};

class FakeServiceScanner final : public ServiceScanner {
public:
    void start() override { calls.record("start"); }
    void stop() override { calls.record("stop"); }
    // Returns a copy taken under the lock, since the test may call setServices() from its own
    // thread at the same time.
    std::vector<ServiceDescriptor> services() override {
        std::lock_guard lock(mutex_);
        return services_;
    }
    void setServices(std::vector<ServiceDescriptor> s) {
        std::lock_guard lock(mutex_);
        services_ = std::move(s);
    }
    CallRecorder calls;

private:
    std::mutex mutex_;
    std::vector<ServiceDescriptor> services_;
};

class FakeSystemControl final : public SystemControl {
public:
    void handle(const SystemCommand& command) override {
        // Records only which alternative of the command variant arrived, by its index: a command
        // holding the variant's third type shows as "handle(2)".
        calls.record("handle(" + std::to_string(command.value.index()) + ")");
    }
    void releaseAll() override { calls.record("releaseAll"); }
    CallRecorder calls;
};

class FakeFileTransfer final : public FileTransfer {
public:
    void handleOffer(const FileOffer& offer, std::weak_ptr<StreamOutputSink>) override {
        calls.record("handleOffer(" + offer.fileName + ")");
    }
    void handleChunk(ReceivedFileChunk chunk, std::weak_ptr<StreamOutputSink>) override {
        // Records the offset and the byte count; for example, a 4096-byte chunk at the start of a
        // file gives "handleChunk(0,4096)".
        calls.record("handleChunk(" + std::to_string(chunk.offset) + "," +
                     std::to_string(chunk.data().size()) + ")");
    }
    void handleDone(const FileDone& done, std::weak_ptr<StreamOutputSink>) override {
        calls.record("handleDone(" + done.transferID.string() + ")");
    }
    void abortAll() override { calls.record("abortAll"); }
    void sendFile(const std::string& path, std::weak_ptr<StreamOutputSink>) override {
        calls.record("sendFile(" + path + ")");
    }
    // Records what was opened: the path asked for, and the file's first bytes.
    void sendOpenedFile(int file, const std::string& path,
                        std::weak_ptr<StreamOutputSink>) override {
        // The buffer is zero-filled, and pread reads at most 64 bytes from offset 0 without moving
        // the descriptor's own position.
        char head[64] = {};
        const ssize_t n = file >= 0 ? ::pread(file, head, sizeof head, 0) : -1;
        // This call owns the descriptor and closes it once it has been read; a negative descriptor
        // is neither read nor closed.
        if (file >= 0)
            ::close(file);
        // When the read fails or returns nothing, a length of zero is used, so nothing is recorded
        // after the colon.
        calls.record("sendFile(" + path + "):" + std::string(head, n > 0 ? std::size_t(n) : 0));
    }
    CallRecorder calls;
};

class FakeFileBrowser final : public FileBrowser {
public:
    explicit FakeFileBrowser(std::shared_ptr<FileTransfer> transfer)
        : transfer(std::move(transfer)) {}
    void requestDirectory(const std::string& path, std::weak_ptr<StreamOutputSink>) override {
        calls.record("requestDirectory(" + path + ")");
    }
    void requestFile(const std::string& path, std::weak_ptr<StreamOutputSink>) override {
        calls.record("requestFile(" + path + ")");
    }
    // Kept only so a test can reach the transfer the browser was built with; neither request
    // method uses it.
    const std::shared_ptr<FileTransfer> transfer;
    CallRecorder calls;
};

// Answers as configured. Credential calls can be gated: while `gate` is closed they wait inside
// the call, so a test can see whether a second check starts before the first has finished.
class FakeUserSessionManager final : public UserSessionManager {
public:
    // The console user is always absent here, and any observer passed in is dropped.
    std::optional<std::string> consoleUser() override { return std::nullopt; }
    void observeConsoleUser(std::function<void(std::optional<std::string>)>) override {}

    std::vector<Account> accounts() override {
        calls.record("accounts");
        std::lock_guard lock(mutex_);
        return accounts_;
    }
    std::optional<Bytes> avatarPNG(const std::string& username) override {
        calls.record("avatarPNG(" + username + ")");
        std::lock_guard lock(mutex_);
        // A user with no stored avatar gets no avatar at all rather than empty bytes.
        auto it = avatars_.find(username);
        if (it == avatars_.end())
            return std::nullopt;
        return it->second;
    }
    SwitchOutcome switchToUser(std::uint32_t uid) override {
        calls.record("switchToUser(" + std::to_string(uid) + ")");
        std::lock_guard lock(mutex_);
        return outcome_;
    }
    bool secureInputActive() override {
        std::lock_guard lock(mutex_);
        return secureInput_;
    }
    UnlockOutcome attemptUnlock(const std::string& password) override {
        // The call is recorded and waits at the gate before the result is read, so it returns
        // whatever was set by the time the gate opened.
        enterCheck("attemptUnlock(" + password + ")");
        std::lock_guard lock(mutex_);
        return unlockResult_;
    }
    UnlockOutcome attemptUnlockAfterSwitch(std::uint32_t uid,
                                           const std::string& password) override {
        enterCheck("attemptUnlockAfterSwitch(" + std::to_string(uid) + "," + password + ")");
        std::lock_guard lock(mutex_);
        return unlockResult_;
    }
    bool verifyCredentials(const std::string& username, const std::string& password) override {
        enterCheck("verifyCredentials(" + username + "," + password + ")");
        std::lock_guard lock(mutex_);
        // Any username passes; only the password is compared.
        return password == validPassword_;
    }

    void setAccounts(std::vector<Account> a) {
        std::lock_guard lock(mutex_);
        accounts_ = std::move(a);
    }
    void setAvatar(const std::string& user, Bytes png) {
        std::lock_guard lock(mutex_);
        avatars_[user] = std::move(png);
    }
    void setSwitchOutcome(SwitchOutcome o) {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(o);
    }
    void setSecureInput(bool on) {
        std::lock_guard lock(mutex_);
        secureInput_ = on;
    }
    void setUnlockResult(UnlockOutcome r) {
        std::lock_guard lock(mutex_);
        unlockResult_ = r;
    }
    void setValidPassword(std::string p) {
        std::lock_guard lock(mutex_);
        validPassword_ = std::move(p);
    }

    // Closing the gate makes credential calls wait until it opens again.
    void setGateOpen(bool open) {
        {
            std::lock_guard lock(mutex_);
            gateOpen_ = open;
        }
        // Notifies after the lock is released. Each waiting check re-tests gateOpen_ and leaves
        // only once it is true.
        gateChanged_.notify_all();
    }
    // The most credential calls that were inside the service at the same time.
    int maxConcurrentChecks() const {
        std::lock_guard lock(mutex_);
        return maxInside_;
    }

    CallRecorder calls;

private:
    // Counts this call as inside before recording it, so by the time a test sees the call in the
    // recorder, maxInside_ already includes it. Two checks started while the gate is closed both
    // stay inside, which makes maxConcurrentChecks() return 2.
    void enterCheck(const std::string& call) {
        std::unique_lock lock(mutex_);
        ++inside_;
        maxInside_ = std::max(maxInside_, inside_);
        // The recorder is called without mutex_ held, so the test thread can read it while checks
        // are waiting at the gate.
        lock.unlock();
        calls.record(call);
        lock.lock();
        gateChanged_.wait(lock, [&] { return gateOpen_; });
        --inside_;
    }

    mutable std::mutex mutex_;
    std::condition_variable gateChanged_;
    bool gateOpen_ = true;
    int inside_ = 0;
    int maxInside_ = 0;
    std::vector<Account> accounts_;
    std::map<std::string, Bytes> avatars_;
    SwitchOutcome outcome_ = SwitchOutcome::unavailable();
    bool secureInput_ = false;
    UnlockOutcome unlockResult_ = UnlockOutcome::notPossible;
    std::string validPassword_;
};

// Records "launch(<identifier>)"; while failing, it then throws, naming the identifier.
class FakeAppLauncher final : public AppLauncher {
public:
    void launch(const std::string& identifier) override {
        // The call is recorded before any throw, so a failed launch still shows up in calls.
        calls.record("launch(" + identifier + ")");
        if (failing_)
            throw std::runtime_error("cannot launch " + identifier);
    }
    void setFailing(bool on) { failing_ = on; }
    CallRecorder calls;

private:
    // Atomic because setFailing() and launch() may run on different threads and take no lock.
    std::atomic<bool> failing_{false};
};

} // namespace zelto::test
