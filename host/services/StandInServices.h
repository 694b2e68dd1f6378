#pragma once
// Stand-ins for the host services until the real ones exist. Each answers the way the real service
// does when its facility is missing: a state with no displays, windows or applications and zero
// metrics, a report with no overlay network and no addresses, no scanned services, system commands
// that do nothing, refused file transfers, no accounts and no fast user switching. None of them
// invents data.
//
// Threads: as the real services: every call from any thread. Those that answer through a
// completion answer on a queue of their own, as the real ones do; the rest answer at once and
// hold nothing that changes.
#include <cstdint>
#include <memory>

#include "host/base/SerialQueue.h"
#include "host/platform/ConsoleUserSource.h"
#include "host/services/files/FileBrowser.h"
#include "host/services/files/FileTransfer.h"
#include "host/services/relay/HTTPRelay.h"
#include "host/services/scan/ServiceScanner.h"
#include "host/services/system/HostStateProvider.h"
#include "host/services/system/NetworkStatusProvider.h"
#include "host/services/system/SystemControl.h"
#include "host/services/system/UserSessionManager.h"

namespace zelto {

class StandInHostStateProvider final : public HostStateProvider {
public:
    StandInHostStateProvider();
    void start() override {}
    void stop() override {}
    void buildState(StateCompletion completion) override;

private:
    SerialQueue queue_;
};

class StandInNetworkStatusProvider final : public NetworkStatusProvider {
public:
    StandInNetworkStatusProvider(std::uint16_t sessionPort, std::uint16_t relayPort);
    void start() override {}
    void stop() override {}
    void snapshot(StatusCompletion completion) override;
    std::optional<NetworkStatus> current() const override { return report(); }

private:
    NetworkStatus report() const;

    const std::uint16_t sessionPort_;
    const std::uint16_t relayPort_;
    SerialQueue queue_;
};

class StandInServiceScanner final : public ServiceScanner {
public:
    void start() override {}
    void stop() override {}
    std::vector<ServiceDescriptor> services() override { return {}; }
};

class StandInSystemControl final : public SystemControl {
public:
    void handle(const SystemCommand& command) override;
    void releaseAll() override {}
};

// Refuses uploads (`fileAccept` false) and cannot read files for downloads ("file.read").
class StandInFileTransfer final : public FileTransfer {
public:
    void handleOffer(const FileOffer& offer, std::weak_ptr<StreamOutputSink> sink) override;
    void handleChunk(ReceivedFileChunk, std::weak_ptr<StreamOutputSink>) override {}
    void handleDone(const FileDone&, std::weak_ptr<StreamOutputSink>) override {}
    void abortAll() override {}
    void sendFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) override;
    void sendOpenedFile(int file, const std::string& path,
                        std::weak_ptr<StreamOutputSink> sink) override;
};

// Lists nothing: every listing carries a read error, every file request "file.unreadable".
class StandInFileBrowser final : public FileBrowser {
public:
    void requestDirectory(const std::string& path, std::weak_ptr<StreamOutputSink> sink) override;
    void requestFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) override;
};

// Knows the console user from the platform source, and nothing else: no accounts, no switching
// mechanism, no unlocking, no password checks.
class StandInUserSessionManager final : public UserSessionManager {
public:
    explicit StandInUserSessionManager(std::shared_ptr<ConsoleUserSource> console);

    std::optional<std::string> consoleUser() override;
    void observeConsoleUser(std::function<void(std::optional<std::string>)> onChange) override;
    std::vector<Account> accounts() override { return {}; }
    std::optional<Bytes> avatarPNG(const std::string&) override { return std::nullopt; }
    SwitchOutcome switchToUser(std::uint32_t) override { return SwitchOutcome::unavailable(); }
    bool secureInputActive() override { return false; }
    UnlockOutcome attemptUnlock(const std::string&) override { return UnlockOutcome::notPossible; }
    bool verifyCredentials(const std::string&, const std::string&) override { return false; }

private:
    std::shared_ptr<ConsoleUserSource> console_;
};

class StandInHTTPRelay final : public HTTPRelay {
public:
    void start() override {}
    void stopListening() override {}
};

} // namespace zelto
