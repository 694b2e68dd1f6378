#include "host/runtime/HostRuntime.h"

#include <mutex>
#include <string>
#include <utility>

#include "host/agents/StandInAgents.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"
#include "host/media/StandInMedia.h"
#include "host/services/StandInServices.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

// What build() makes for the constructor: the bundle holds every shared service, so the runtime's
// own fields are read from it.
struct HostRuntime::Parts {
    std::shared_ptr<HostServices> services;
    std::shared_ptr<ConnectionServer> server;
    std::shared_ptr<HTTPRelay> relay;
};

namespace {

// Sends a message to every authenticated client through the server. The services that push are
// made before the server (it serves them), so what they are handed reaches the server through
// this, pointed at it once it exists and before anything starts. Nothing is sent before that, nor
// once the server is gone. Any thread.
class ClientBroadcast {
public:
    void reach(const std::shared_ptr<ConnectionServer>& server) {
        std::lock_guard lock(mutex_);
        server_ = server;
    }
    void send(const ControlMessage& message) const {
        std::shared_ptr<ConnectionServer> server;
        {
            std::lock_guard lock(mutex_);
            server = server_.lock();
        }
        if (server)
            server->broadcastControl(message);
    }

private:
    mutable std::mutex mutex_;
    std::weak_ptr<ConnectionServer> server_;
};

template <class T, class Factory, class Fallback, class... Args>
std::shared_ptr<T> make(const Factory& factory, Fallback fallback, Args&&... args) {
    if (factory)
        return factory(std::forward<Args>(args)...);
    return fallback(std::forward<Args>(args)...);
}

} // namespace

// Every service in the order the host depends on: stores first, then the services the agents and
// the connections use, the bundle, the relay, and the server last (it drives the relay).
HostRuntime::Parts HostRuntime::build(const HostCoreConfig& config, Platform platform,
                                      Factories f) {
    auto clients = std::make_shared<ClientBroadcast>();
    auto broadcast = [clients](const ControlMessage& message) { clients->send(message); };
    auto trustStore = std::make_shared<TrustStore>(config.trustStoreDirectory);
    auto pairing = config.fixedPIN ? std::make_shared<PairingState>(*config.fixedPIN)
                                   : std::make_shared<PairingState>();
    auto stateProvider = make<HostStateProvider>(
        f.stateProvider,
        [](HostStateProvider::Broadcasts) { return std::make_shared<StandInHostStateProvider>(); },
        HostStateProvider::Broadcasts{
            .state =
                [clients](const HostState& state) {
                    clients->send(ControlMessage::HostState{state});
                },
            .metrics =
                [clients](const SystemMetrics& metrics) {
                    clients->send(ControlMessage::Metrics{metrics});
                },
        });
    const auto dataFolder = HostSupportPaths::directory(config.trustStoreDirectory);
    auto catalog = make<AgentCatalog>(
        f.catalog,
        [](const std::filesystem::path&) { return std::make_shared<StandInAgentCatalog>(); },
        dataFolder);
    auto extras = make<HostExtrasStore>(
        f.extras,
        [](const std::filesystem::path&) { return std::make_shared<StandInHostExtrasStore>(); },
        dataFolder);
    auto bridge = make<TerminalBridge>(
        f.bridge, [](bool) { return std::make_shared<StandInTerminalBridge>(); },
        config.enableTerminalBridge);
    auto agents = make<AgentRegistry>(
        f.agents,
        [](std::shared_ptr<TrustStore>, std::shared_ptr<AgentCatalog> c,
           std::shared_ptr<HostExtrasStore> e, std::shared_ptr<TerminalBridge>,
           AgentRegistry::Broadcast b) {
            return std::make_shared<StandInAgentRegistry>(std::move(c), std::move(e), std::move(b));
        },
        trustStore, std::move(catalog), extras, std::move(bridge), broadcast);
    // Each scan goes out followed by the user's custom services, as the service list lists them.
    auto scanner = make<ServiceScanner>(
        f.scanner,
        [](ServiceScanner::OnChange) { return std::make_shared<StandInServiceScanner>(); },
        [clients, extras](const std::vector<ServiceDescriptor>& scanned) {
            clients->send(ControlMessage::ServiceList{
                ServiceCatalog::joined(scanned, extras->serviceDescriptors())});
        });
    auto clipboard = make<ClipboardSync>(
        f.clipboard,
        [](ClipboardSync::Broadcast) { return std::make_shared<StandInClipboardSync>(); },
        [clients](const ClipboardPayload& payload) {
            clients->send(ControlMessage::Clipboard{payload});
        });
    auto audio =
        make<AudioStreamer>(f.audio, [] { return std::make_shared<StandInAudioStreamer>(); });
    auto system =
        make<SystemControl>(f.system, [] { return std::make_shared<StandInSystemControl>(); });
    // The injector reads the settings afresh for every event that depends on them.
    HostRuntime::SettingsProvider settings = [trustStore] { return trustStore->settings(); };
    auto injector = make<InputInjector>(
        f.injector,
        [](HostRuntime::SettingsProvider) { return std::make_shared<StandInInputInjector>(); },
        std::move(settings));
    auto network = make<NetworkStatusProvider>(
        f.network,
        [](std::uint16_t session, std::uint16_t relay, NetworkStatusProvider::OnChange) {
            return std::make_shared<StandInNetworkStatusProvider>(session, relay);
        },
        config.port, HTTPRelay::kPort,
        [clients](const NetworkStatus& status) {
            clients->send(ControlMessage::NetworkStatus{status});
        });
    auto users = make<UserSessionManager>(
        f.users,
        [](std::shared_ptr<ConsoleUserSource> console) {
            return std::make_shared<StandInUserSessionManager>(std::move(console));
        },
        platform.consoleUser);
    auto services = std::make_shared<HostServices>(HostServices::Members{
        .trustStore = trustStore,
        .pairing = pairing,
        .stateProvider = stateProvider,
        .agents = agents,
        .scanner = scanner,
        .clipboard = clipboard,
        .audio = audio,
        .system = system,
        .injector = injector,
        .network = network,
        .users = users,
        .extras = extras,
        .identity = platform.identity,
        .launcher = platform.launcher,
        .makeStreamSession = std::move(f.makeStreamSession),
        .makeFileTransfer = std::move(f.makeFileTransfer),
        .makeFileBrowser = std::move(f.makeFileBrowser),
        .broadcast = broadcast,
    });
    // The relay's allowlist, evaluated per request: the scanned services and the user's own.
    HostRuntime::AllowedPorts allowedPorts = [weak = std::weak_ptr(services->catalog)] {
        auto catalog = weak.lock();
        return catalog ? catalog->ports() : std::set<std::uint16_t>{};
    };
    auto relay = make<HTTPRelay>(
        f.relay,
        [](std::shared_ptr<TrustStore>, HostRuntime::AllowedPorts) {
            return std::make_shared<StandInHTTPRelay>();
        },
        trustStore, std::move(allowedPorts));
    ConnectionServer::Options options;
    options.advertiser = platform.advertiser;
    options.processUser = platform.processUser;
    // With handoff the relay follows the session port: up while it is held, down once given up.
    if (config.multiUserPortHandoff && config.enableRelay) {
        options.onOwnershipChanged = [weakRelay = std::weak_ptr(relay)](bool owns) {
            auto r = weakRelay.lock();
            if (!r)
                return;
            if (owns)
                r->start();
            else
                r->stopListening();
        };
    }
    auto server = std::make_shared<ConnectionServer>(services, config.port, config.advertiseBonjour,
                                                     users, config.multiUserPortHandoff, options);
    clients->reach(server);
    return {std::move(services), std::move(server), std::move(relay)};
}

HostRuntime::HostRuntime(const HostCoreConfig& config)
    : HostRuntime(config, Platform{}, Factories{}) {}

HostRuntime::HostRuntime(const HostCoreConfig& config, Platform platform, Factories factories)
    : HostRuntime(config, build(config, std::move(platform), std::move(factories))) {}

HostRuntime::HostRuntime(const HostCoreConfig& config, Parts parts)
    : config(config), trustStore(parts.services->trustStore), pairing(parts.services->pairing),
      stateProvider(parts.services->stateProvider), extras(parts.services->extras),
      agents(parts.services->agents), scanner(parts.services->scanner),
      clipboard(parts.services->clipboard), audio(parts.services->audio),
      system(parts.services->system), injector(parts.services->injector),
      network(parts.services->network), users(parts.services->users),
      services(std::move(parts.services)), server(std::move(parts.server)),
      relay(std::move(parts.relay)), utility_(std::make_shared<SerialQueue>("zelto.utility")) {}

HostRuntime::~HostRuntime() = default;

void HostRuntime::start() {
    server->start();
    if (config.enableRelay && !config.multiUserPortHandoff)
        relay->start();
    if (config.enableBackgroundServices) {
        stateProvider->start();
        agents->start();
        scanner->start();
        clipboard->start();
        network->start();
    }
    if (config.multiUserPortHandoff) {
        // Runs on the console source's own thread: hop at once, holding nothing strongly there,
        // so the last owner of a service can never be let go on that thread.
        users->observeConsoleUser([weak = weak_from_this(), queue = std::weak_ptr(utility_)](
                                      const std::optional<std::string>&) {
            auto q = queue.lock();
            if (!q)
                return;
            q->async([weak] {
                auto self = weak.lock();
                if (!self)
                    return;
                self->server->consoleUserChanged();
                self->broadcastUserList();
            });
        });
    }
    const std::string relayText = config.enableRelay ? std::to_string(HTTPRelay::kPort) : "off";
    Log::app.info("zelto-host core up \xE2\x80\x94 port %hu, relay %s", config.port,
                  relayText.c_str());
}

void HostRuntime::stop() {
    server->stop();
    if (config.enableRelay)
        relay->stopListening();
    if (config.enableBackgroundServices) {
        stateProvider->stop();
        agents->stop();
        scanner->stop();
        clipboard->stop();
        network->stop();
    } else {
        agents->stop(); // agent processes clients started end either way
    }
    system->releaseAll();
}

void HostRuntime::broadcastUserList() {
    utility_->async([weakServer = std::weak_ptr(server), bundle = services] {
        auto s = weakServer.lock();
        if (!s)
            return;
        s->broadcastControl(ControlMessage::UserList{bundle->buildUserAccounts()});
    });
}

} // namespace zelto
