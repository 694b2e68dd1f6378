#pragma once
// Everything the tray panel shows, pulled from the host through a MenuBackend, and the panel's
// actions. The panel updates itself from this state on every refresh; the state itself lives as
// long as the tray application.
//
// Threads: main thread only. The client list arrives on another thread and is applied through
// the main executor; the hop holds the state weakly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app/MenuBackend.h"
#include "host/app/MenuTexts.h"
#include "host/base/MainExecutor.h"

namespace zelto {

class HostMenuState final : public std::enable_shared_from_this<HostMenuState> {
public:
    // Where the panel's actions and changes go, on the main thread; each may be empty.
    struct Hooks {
        // "Setup & Connectivity…" was chosen.
        std::function<void()> openSetup = nullptr;
        // "Quit" was chosen.
        std::function<void()> quit = nullptr;
        // The shown values changed: at the end of every refresh and when the client list
        // arrives.
        std::function<void()> contentChanged = nullptr;
    };

    // Without hooks: the actions that leave the panel and the changes go nowhere.
    HostMenuState(std::shared_ptr<MenuBackend> backend, std::shared_ptr<MainExecutor> main);
    HostMenuState(std::shared_ptr<MenuBackend> backend, std::shared_ptr<MainExecutor> main,
                  Hooks hooks);

    // Reads every shown value anew, then asks for the client list; `contentChanged` runs at the
    // end and again when the list has arrived.
    void refresh();

    // A store that cannot be saved outranks the connection status: the user's changes are at
    // stake until it is fixed. So does a store found damaged at start, until the user has seen
    // what it cost (statusSeen).
    std::string statusLine() const {
        return storeFailure ? *storeFailure
                            : MenuTexts::statusLine(ownsPort, portHolding.use, clients);
    }
    StatusColor statusColor() const {
        return storeFailure ? StatusColor::red
                            : MenuTexts::statusColor(screenGranted, ownsPort, clients.size());
    }
    // The console-session line, shown only when another user owns the console.
    std::optional<std::string> consoleLine() const;
    // While another program (or session) holds the session port, a PIN would pair with nothing
    // here: the panel shows why instead.
    bool pinUsable() const { return ownsPort; }

    // The panel that showed the status line was closed: a notice of a damaged store in it has
    // been seen and is not shown again.
    void statusSeen();

    // Actions of the panel.
    void disconnectAll();
    void revokeAll();
    void regeneratePIN();
    // Lifts the lock on pairing, then refreshes.
    void allowPairingNow();
    void toggleMagnify();
    void toggleStartAtLogin();
    void openSetup();
    void quit();

    MenuBackend& backend() { return *backend_; }

    bool screenGranted = false;
    bool inputGranted = false;
    std::vector<ClientSummary> clients;
    std::int64_t pairedCount = 0;
    std::string pin;
    // A PIN given at start: nothing offers to regenerate it.
    bool pinIsFixed = false;
    // Too many wrong PINs have locked pairing: what the pairing section says instead of inviting
    // a device, with a button that lifts it.
    std::optional<std::string> pairingLock;
    // A fixed PIN that guessers try first: said under it.
    std::optional<std::string> pinWarning;
    std::string reachability;
    bool overlayOnline = false;
    std::string consoleUser;
    // True until the first refresh says otherwise, so the panel never starts with "Standing by".
    bool ownsPort = true;
    PortHolding portHolding;
    bool magnifyAsCommandScroll = false;
    bool startAtLogin = false;
    std::string computerName = MenuTexts::kComputerFallback;
    std::optional<std::string> storeFailure;

private:
    void contentChanged();
    // The lock notice and the PIN's warning from the backend, after `pin` and `pinIsFixed`.
    void readPairingLock();
    void requestClients();

    std::shared_ptr<MenuBackend> backend_;
    std::shared_ptr<MainExecutor> main_;
    const Hooks hooks_;
    std::string processUser_;
    bool listInFlight_ = false;
    bool listAgain_ = false;
};

} // namespace zelto
