#pragma once
// What the tray panel and the setup window read from and do to the running host. The real one
// (RuntimeMenuBackend) goes to the host runtime's services; tests give a recording fake.
//
// Threads: called on the main thread. Reads may wait on the services' queues (none of which ever
// waits on the main thread); `clientSummaries` answers later on another thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/app/DesktopTexts.h"
#include "host/app/PortHolder.h"
#include "host/runtime/ClientSession.h"
#include "host/runtime/PairingState.h"
#include "kit/models/Network.h"

namespace zelto {

class MenuBackend {
public:
    virtual ~MenuBackend() = default;

    // Screen capture: what serves the screen on this desktop answers (the X display opens, the
    // compositor's screen-cast service is there). Input control: input can be injected. Nothing
    // on a Linux desktop grants either on request.
    virtual bool screenGranted() = 0;
    virtual bool accessibilityGranted() = 0;
    // What the notices say this desktop lacks while either is missing.
    virtual DesktopTexts desktopTexts() = 0;

    virtual std::int64_t pairedCount() = 0;
    virtual std::string pin() = 0;
    virtual void regeneratePIN() = 0;
    // A PIN given at start stays for the whole process: regenerating it does nothing.
    virtual bool pinIsFixed() = 0;
    // The lock on pairing in force after too many wrong PINs, if any; and lifting it.
    virtual std::optional<PairingState::Lock> pairingLock() = 0;
    virtual void allowPairingNow() = 0;
    virtual std::optional<std::string> consoleUser() = 0;
    // The user this process runs as.
    virtual std::string processUser() = 0;
    virtual bool ownsPort() = 0;
    // Who holds the session port while this host does not (meaningless while it does).
    virtual PortHolding portHolding() = 0;
    virtual std::optional<NetworkStatus> network() = 0;
    // The computer's name, when the system gives one.
    virtual std::optional<std::string> computerName() = 0;

    virtual bool magnifyAsCommandScroll() = 0;
    virtual void toggleMagnify() = 0;
    virtual bool startAtLogin() = 0;
    virtual void setStartAtLogin(bool on) = 0;

    // The authenticated clients, oldest first, handed to `completion` on another thread.
    virtual void clientSummaries(std::function<void(std::vector<ClientSummary>)> completion) = 0;
    // Sends `sessionClosed` with `reason` to every authenticated client and closes each once that
    // message has been handed to TCP.
    virtual void closeClients(const std::string& reason) = 0;
    // Forgets every trusted device (saved before it returns).
    virtual void revokeAllDevices() = 0;
    // Why a store file the host changed could not be saved, while its last write has failed;
    // else what a store found damaged at start cost, until the user has seen that.
    virtual std::optional<std::string> storeFailure() = 0;
    // The user has seen `shown`, a text storeFailure gave: a notice of a damaged store is not
    // shown again (a failed write stays until a write succeeds).
    virtual void storeNoticeSeen(const std::string& shown) = 0;

    // Opens an address with the desktop's handler; an unusable address does nothing. False when
    // nothing could be started to open it (no xdg-open), so the window can say so.
    virtual bool openURL(const std::string& url) = 0;
};

} // namespace zelto
