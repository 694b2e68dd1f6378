/*
 * Holds the values the tray panel shows. refresh pulls each value from the MenuBackend, derives
 * the lock notice and the PIN warning once the PIN is known, then asks for the client list. The
 * list arrives later and is applied on the main executor, so contentChanged fires once for the
 * values read at once and again when the list lands. Most actions call the backend and then
 * refresh. Only one list request is outstanding at a time; any requests made meanwhile fold into a
 * single repeat.
 */
#include "host/app/HostMenuState.h"

#include <algorithm>

#include "host/base/ClientTexts.h"
#include "host/base/Log.h"

namespace zelto {

HostMenuState::HostMenuState(std::shared_ptr<MenuBackend> backend,
                             std::shared_ptr<MainExecutor> main)
    : HostMenuState(std::move(backend), std::move(main), Hooks{}) {}

HostMenuState::HostMenuState(std::shared_ptr<MenuBackend> backend,
                             std::shared_ptr<MainExecutor> main, Hooks hooks)
    : backend_(std::move(backend)), main_(std::move(main)), hooks_(std::move(hooks)) {}

void HostMenuState::refresh() {
    screenGranted = backend_->screenGranted();
    inputGranted = backend_->accessibilityGranted();
    pairedCount = backend_->pairedCount();
    pin = backend_->pin();
    pinIsFixed = backend_->pinIsFixed();
    // This must come after pin and pinIsFixed are read, because both the lock notice and the
    // warning are derived from them.
    readPairingLock();
    // When the backend reports no console user, the line reads "login screen".
    consoleUser = backend_->consoleUser().value_or("login screen");
    ownsPort = backend_->ownsPort();
    // Looked up only while it matters: it reads the kernel's socket tables.
    portHolding = ownsPort ? PortHolding{} : backend_->portHolding();
    magnifyAsCommandScroll = backend_->magnifyAsCommandScroll();
    startAtLogin = backend_->startAtLogin();
    const auto network = backend_->network();
    const auto reach = MenuTexts::reachability(network);
    overlayOnline = reach.overlayOnline;
    reachability = reach.text;
    computerName = backend_->computerName().value_or(MenuTexts::kComputerFallback);
    processUser_ = backend_->processUser();
    storeFailure = backend_->storeFailure();
    requestClients();
    contentChanged();
}

void HostMenuState::requestClients() {
    // One list at a time: refreshes that come while one is on its way ask once more after it.
    if (listInFlight_) {
        listAgain_ = true;
        return;
    }
    listInFlight_ = true;
    backend_->clientSummaries(
        [weak = weak_from_this(), main = main_](std::vector<ClientSummary> list) {
            main->post([weak, list = std::move(list)]() mutable {
                auto self = weak.lock();
                if (!self)
                    return;
                self->listInFlight_ = false;
                self->clients = std::move(list);
                self->contentChanged();
                // Any number of refreshes during one request collapse into this single repeat:
                // three refreshes while a list is pending cause one more request, not three.
                if (self->listAgain_) {
                    self->listAgain_ = false;
                    self->requestClients();
                }
            });
        });
}

std::optional<std::string> HostMenuState::consoleLine() const {
    if (consoleUser == processUser_)
        return std::nullopt;
    return "Console session: " + consoleUser;
}

void HostMenuState::contentChanged() {
    if (hooks_.contentChanged)
        hooks_.contentChanged();
}

void HostMenuState::openSetup() {
    if (hooks_.openSetup)
        hooks_.openSetup();
}

void HostMenuState::quit() {
    if (hooks_.quit)
        hooks_.quit();
}

void HostMenuState::statusSeen() {
    if (storeFailure)
        backend_->storeNoticeSeen(*storeFailure);
}

namespace {

std::string devicesCount(std::size_t count, const char* what) {
    // A trailing "s" is added except for exactly one: 0 gives "0 connected devices", 1 gives "1
    // connected device".
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

} // namespace

void HostMenuState::disconnectAll() {
    // Each client's own line says only that it went: this one says who let them go.
    Log::app.event("Disconnect all, from the panel: closing every connection (" +
                   devicesCount(clients.size(), "connected device") + ")");
    // When the computer name is unknown, an empty string goes into the farewell text.
    backend_->closeClients(ClientTexts::disconnectedByHost(backend_->computerName().value_or("")));
}

void HostMenuState::revokeAll() {
    // A negative pairedCount is clamped to zero before the cast to size_t, which would otherwise
    // turn it into a huge count in the log line.
    Log::app.event("Revoke all, from the panel: forgetting every paired device (" +
                   devicesCount(static_cast<std::size_t>(std::max<std::int64_t>(pairedCount, 0)),
                                "paired device") +
                   ") and closing every connection (" +
                   devicesCount(clients.size(), "connected device") + ")");
    // The farewell is handed to the server before the trust list empties, so every client still
    // learns why it is being let go.
    backend_->closeClients(ClientTexts::pairingsRevoked(backend_->computerName().value_or("")));
    backend_->revokeAllDevices();
    refresh();
}

void HostMenuState::readPairingLock() {
    const auto lock = backend_->pairingLock();
    pairingLock =
        lock ? std::optional(MenuTexts::pairingLockNotice(*lock, !pinIsFixed)) : std::nullopt;
    pinWarning = MenuTexts::guessablePINNote(pin, pinIsFixed);
}

void HostMenuState::regeneratePIN() {
    backend_->regeneratePIN();
    // Only the PIN is read again, not a full refresh: pinWarning and the lock notice keep their
    // current values.
    pin = backend_->pin();
    contentChanged();
}

void HostMenuState::allowPairingNow() {
    backend_->allowPairingNow();
    refresh();
}

void HostMenuState::toggleMagnify() {
    backend_->toggleMagnify();
    refresh();
}

void HostMenuState::toggleStartAtLogin() {
    // The current setting is read from the backend rather than from the cached startAtLogin, so
    // the toggle follows the real state even if the cache is stale.
    backend_->setStartAtLogin(!backend_->startAtLogin());
    refresh();
}

} // namespace zelto
