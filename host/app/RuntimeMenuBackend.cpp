/*
 * Implements MenuBackend for the tray by forwarding each query and action to the shared
 * HostRuntime's services and server, to the desktop choice, to the process-wide store health, or
 * to the LoginItem it owns. Most methods are a single call. The ones that decide something are
 * portHolding, which puts the console user ahead of /proc, computerName, which treats a missing
 * identity like an empty name, and openURL. Holding the runtime through a shared_ptr keeps it
 * alive as long as this backend.
 */
#include "host/app/RuntimeMenuBackend.h"

#include <vector>

#include "host/app/DesktopChoice.h"
#include "host/app/MenuTexts.h"
#include "host/base/Log.h"
#include "host/base/ProcessRunner.h"
#include "host/base/ProcessUser.h"
#include "host/base/StoreHealth.h"
#include "kit/base/Url.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

RuntimeMenuBackend::RuntimeMenuBackend(std::shared_ptr<HostRuntime> runtime, LoginItem loginItem)
    : runtime_(std::move(runtime)), loginItem_(std::move(loginItem)) {}

bool RuntimeMenuBackend::screenGranted() {
    return linuxDesktop().screenAvailable();
}

DesktopTexts RuntimeMenuBackend::desktopTexts() {
    return zelto::desktopTexts(linuxDesktop().phrases());
}

bool RuntimeMenuBackend::accessibilityGranted() {
    return runtime_->services->injector->isTrusted();
}

std::int64_t RuntimeMenuBackend::pairedCount() {
    return static_cast<std::int64_t>(runtime_->services->trustStore->trustedDevices().size());
}

std::string RuntimeMenuBackend::pin() {
    return runtime_->services->pairing->pin();
}

bool RuntimeMenuBackend::pinIsFixed() {
    return runtime_->services->pairing->isFixed();
}

std::optional<PairingState::Lock> RuntimeMenuBackend::pairingLock() {
    return runtime_->services->pairing->lock();
}

// Only the call's side effect matters here; its result is dropped because this method returns
// nothing.
void RuntimeMenuBackend::allowPairingNow() {
    (void)runtime_->services->pairing->allowPairingNow();
}

void RuntimeMenuBackend::regeneratePIN() {
    (void)runtime_->services->pairing->regenerate();
}

std::optional<std::string> RuntimeMenuBackend::consoleUser() {
    return runtime_->server->currentConsoleUser();
}

std::string RuntimeMenuBackend::processUser() {
    // An unknown user becomes an empty name. With a console user present, portHolding then always
    // reports another user's host.
    return processUserName().value_or(std::string());
}

bool RuntimeMenuBackend::ownsPort() {
    return runtime_->server->ownsPublicPort();
}

PortHolding RuntimeMenuBackend::portHolding() {
    // While another user's session is on screen, that session's host has the port by design.
    const auto console = consoleUser();
    // When nobody is on the console, or it is this user, the answer comes from the kernel's socket
    // tables instead.
    if (console && *console != processUser())
        return PortHolding{.use = PortUse::anotherUsersHost};
    return PortHolder::holding(MenuTexts::kSessionPort);
}

std::optional<NetworkStatus> RuntimeMenuBackend::network() {
    return runtime_->services->network->current();
}

std::optional<std::string> RuntimeMenuBackend::computerName() {
    // Identity is optional in the runtime's services, and an empty name is reported the same as no
    // name.
    if (!runtime_->services->identity)
        return std::nullopt;
    auto name = runtime_->services->identity->computerName();
    if (name.empty())
        return std::nullopt;
    return name;
}

bool RuntimeMenuBackend::magnifyAsCommandScroll() {
    return runtime_->services->trustStore->settings().magnifyAsCommandScroll;
}

void RuntimeMenuBackend::toggleMagnify() {
    // The flip runs inside the trust store's update, so reading and writing the setting happen in
    // one step there.
    runtime_->services->trustStore->updateSettings([](HostSettings& settings) {
        settings.magnifyAsCommandScroll = !settings.magnifyAsCommandScroll;
    });
}

bool RuntimeMenuBackend::startAtLogin() {
    return loginItem_.installed();
}

void RuntimeMenuBackend::setStartAtLogin(bool on) {
    if (on)
        loginItem_.install();
    else
        loginItem_.uninstall();
}

void RuntimeMenuBackend::clientSummaries(
    std::function<void(std::vector<ClientSummary>)> completion) {
    // The completion is passed through unchanged; the server decides when it is called.
    runtime_->server->clientSummaries(std::move(completion));
}

void RuntimeMenuBackend::closeClients(const std::string& reason) {
    runtime_->server->closeAuthenticatedClients(ControlMessage::SessionClosed{reason});
}

void RuntimeMenuBackend::revokeAllDevices() {
    runtime_->services->trustStore->revokeAll();
}

std::optional<std::string> RuntimeMenuBackend::storeFailure() {
    return StoreHealth::process().statusText();
}

void RuntimeMenuBackend::storeNoticeSeen(const std::string& shown) {
    StoreHealth::process().seen(shown);
}

// An address that Url::parse rejects is not opened, and the call still answers true. Only a launch
// that throws gives false.
bool RuntimeMenuBackend::openURL(const std::string& url) {
    if (!Url::parse(url))
        return true;
    try {
        // One argument, no shell: the address cannot become a command.
        ProcessRunner::launch(ProcessRequest{.argv = {"xdg-open", url}});
        return true;
    } catch (const std::exception& e) {
        Log::app.error("could not open an address: %s", e.what());
        return false;
    }
}

} // namespace zelto
