#include "host/runtime/ServiceRoster.h"

#include <utility>
#include <vector>

#include "host/agents/StandInAgents.h"
#include "host/base/TrustStore.h"
#include "host/media/StandInMedia.h"
#include "host/services/StandInServices.h"
#include "host/services/relay/HTTPRelay.h"
#include "host/services/scan/ServiceCatalog.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

// The service its factory makes, or else the stand-in `fallback` makes, from the same arguments.
template <class T, class Factory, class Fallback, class... Args>
std::shared_ptr<T> madeBy(const Factory& factory, Fallback fallback, Args&&... args) {
    if (factory)
        return factory(std::forward<Args>(args)...);
    return fallback(std::forward<Args>(args)...);
}

} // namespace

// Stores first, then the services the agents and the connections use.
ServiceRoster ServiceRoster::make(const ServiceFactories& f, Dependencies given) {
    // The broadcast is moved in once and every callback copies `send`, so an empty broadcast drops
    // each push rather than calling an empty function, which would throw std::bad_function_call.
    auto send = [broadcast = std::move(given.broadcast)](const ControlMessage& message) {
        if (broadcast)
            broadcast(message);
    };

    ServiceRoster r;
    // Stored before the registry and the injector are made, since both are handed r.trustStore.
    r.trustStore = std::move(given.trustStore);
    r.pairing = std::move(given.pairing);
    r.stateProvider = madeBy<HostStateProvider>(
        f.stateProvider,
        [](const HostStateProvider::Broadcasts&) {
            return std::make_shared<StandInHostStateProvider>();
        },
        HostStateProvider::Broadcasts{
            .state = [send](const HostState& state) { send(ControlMessage::HostState{state}); },
            .metrics =
                [send](const SystemMetrics& metrics) { send(ControlMessage::Metrics{metrics}); },
            .listening = given.listening,
        });
    auto catalog = madeBy<AgentCatalog>(
        f.catalog,
        [](const std::filesystem::path&) { return std::make_shared<StandInAgentCatalog>(); },
        given.dataFolder);
    // Made before the registry and the scanner, which both take r.extras and would otherwise get a
    // null pointer.
    r.extras = madeBy<HostExtrasStore>(
        f.extras,
        [](const std::filesystem::path&) { return std::make_shared<StandInHostExtrasStore>(); },
        given.dataFolder);
    auto bridge = madeBy<TerminalBridge>(
        f.bridge,
        [](bool, const TerminalBridge::OnError&) {
            return std::make_shared<StandInTerminalBridge>();
        },
        given.terminalBridge,
        [send](const WireError& error) { send(ControlMessage::Error{error}); });
    r.agents = madeBy<AgentRegistry>(
        f.agents,
        [](const std::shared_ptr<TrustStore>&, std::shared_ptr<AgentCatalog> c,
           std::shared_ptr<HostExtrasStore> e, const std::shared_ptr<TerminalBridge>&,
           AgentRegistry::Broadcast b) {
            return std::make_shared<StandInAgentRegistry>(std::move(c), std::move(e), std::move(b));
        },
        r.trustStore, std::move(catalog), r.extras, std::move(bridge),
        AgentRegistry::Broadcast(send));
    // Each scan goes out followed by the user's custom services, as the service list lists them.
    r.scanner = madeBy<ServiceScanner>(
        f.scanner,
        [](const ServiceScanner::OnChange&) { return std::make_shared<StandInServiceScanner>(); },
        [send, extras = r.extras](const std::vector<ServiceDescriptor>& scanned) {
            // The extras store is read at every scan, not once here, so a change to the custom
            // services shows in the next list sent.
            send(ControlMessage::ServiceList{
                ServiceCatalog::joined(scanned, extras->serviceDescriptors())});
        });
    r.clipboard = madeBy<ClipboardSync>(
        f.clipboard,
        [](const ClipboardSync::Broadcast&, const ClipboardSync::Listening&) {
            return std::make_shared<StandInClipboardSync>();
        },
        [send](const ClipboardPayload& payload) { send(ControlMessage::Clipboard{payload}); },
        given.listening);
    r.audio =
        madeBy<AudioStreamer>(f.audio, [] { return std::make_shared<StandInAudioStreamer>(); });
    r.system =
        madeBy<SystemControl>(f.system, [] { return std::make_shared<StandInSystemControl>(); });
    // The injector reads the settings afresh for every event that depends on them.
    r.injector = madeBy<InputInjector>(
        f.injector,
        [](const InputInjector::SettingsProvider&) {
            return std::make_shared<StandInInputInjector>();
        },
        [trustStore = r.trustStore] { return trustStore->settings(); });
    r.network = madeBy<NetworkStatusProvider>(
        f.network,
        [](std::uint16_t session, std::uint16_t relay, const NetworkStatusProvider::OnChange&) {
            return std::make_shared<StandInNetworkStatusProvider>(session, relay);
        },
        given.sessionPort, HTTPRelay::kPort,
        [send](const NetworkStatus& status) { send(ControlMessage::NetworkStatus{status}); });
    r.users = madeBy<UserSessionManager>(
        f.users,
        [](std::shared_ptr<ConsoleUserSource> console) {
            return std::make_shared<StandInUserSessionManager>(std::move(console));
        },
        std::move(given.consoleUser));
    // The bridge and catalog live on only through the registry that was handed them.
    return r;
}

} // namespace zelto
