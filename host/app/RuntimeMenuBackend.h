#pragma once
// The tray's view of the running host: the runtime's trust store, pairing state, connection
// server and network status, the input injector's trust, the desktop's screen service, and the
// login item.
//
// Threads: main thread (see MenuBackend).
#include <memory>

#include "host/app/LoginItem.h"
#include "host/app/MenuBackend.h"
#include "host/runtime/HostRuntime.h"

namespace zelto {

class RuntimeMenuBackend final : public MenuBackend {
public:
    RuntimeMenuBackend(std::shared_ptr<HostRuntime> runtime, LoginItem loginItem);

    bool screenGranted() override;
    bool accessibilityGranted() override;
    DesktopTexts desktopTexts() override;
    std::int64_t pairedCount() override;
    std::string pin() override;
    void regeneratePIN() override;
    bool pinIsFixed() override;
    std::optional<PairingState::Lock> pairingLock() override;
    void allowPairingNow() override;
    std::optional<std::string> consoleUser() override;
    std::string processUser() override;
    bool ownsPort() override;
    PortHolding portHolding() override;
    std::optional<NetworkStatus> network() override;
    std::optional<std::string> computerName() override;
    bool magnifyAsCommandScroll() override;
    void toggleMagnify() override;
    bool startAtLogin() override;
    void setStartAtLogin(bool on) override;
    void clientSummaries(std::function<void(std::vector<ClientSummary>)> completion) override;
    void closeClients(const std::string& reason) override;
    void revokeAllDevices() override;
    std::optional<std::string> storeFailure() override;
    void storeNoticeSeen(const std::string& shown) override;
    bool openURL(const std::string& url) override;

private:
    std::shared_ptr<HostRuntime> runtime_;
    LoginItem loginItem_;
};

} // namespace zelto
