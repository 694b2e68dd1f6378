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

// Every service of the roster in its order (stores first, then the services the agents and the
// connections use), the bundle, the relay, and the server last (it drives the relay).
HostRuntime::Parts HostRuntime::build(const HostCoreConfig& config, const Platform& platform,
                                      Factories f) {
    auto clients = std::make_shared<ClientBroadcast>();
    auto broadcast = [clients](const ControlMessage& message) { clients->send(message); };
    const auto dataFolder = HostSupportPaths::directory(config.trustStoreDirectory);

    ServiceRoster r;
    r.trustStore = std::make_shared<TrustStore>(config.trustStoreDirectory);
    r.pairing = config.fixedPIN ? std::make_shared<PairingState>(*config.fixedPIN)
                                : std::make_shared<PairingState>();
    r.stateProvider = make<HostStateProvider>(
        f.stateProvider,
        [](const HostStateProvider::Broadcasts&) {
            return std::make_shared<StandInHostStateProvider>();
        },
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
    auto catalog = make<AgentCatalog>(
        f.catalog,
        [](const std::filesystem::path&) { return std::make_shared<StandInAgentCatalog>(); },
        dataFolder);
    r.extras = make<HostExtrasStore>(
        f.extras,
        [](const std::filesystem::path&) { return std::make_shared<StandInHostExtrasStore>(); },
        dataFolder);
    auto bridge = make<TerminalBridge>(
        f.bridge,
        [](bool, const TerminalBridge::OnError&) {
            return std::make_shared<StandInTerminalBridge>();
        },
        config.enableTerminalBridge,
        [clients](const WireError& error) { clients->send(ControlMessage::Error{error}); });
    r.agents = make<AgentRegistry>(
        f.agents,
        [](const std::shared_ptr<TrustStore>&, std::shared_ptr<AgentCatalog> c,
           std::shared_ptr<HostExtrasStore> e, const std::shared_ptr<TerminalBridge>&,
           AgentRegistry::Broadcast b) {
            return std::make_shared<StandInAgentRegistry>(std::move(c), std::move(e), std::move(b));
        },
        r.trustStore, std::move(catalog), r.extras, std::move(bridge), broadcast);
    // Each scan goes out followed by the user's custom services, as the service list lists them.
    r.scanner = make<ServiceScanner>(
        f.scanner,
        [](const ServiceScanner::OnChange&) { return std::make_shared<StandInServiceScanner>(); },
        [clients, extras = r.extras](const std::vector<ServiceDescriptor>& scanned) {
            clients->send(ControlMessage::ServiceList{
                ServiceCatalog::joined(scanned, extras->serviceDescriptors())});
        });
    r.clipboard = make<ClipboardSync>(
        f.clipboard,
        [](const ClipboardSync::Broadcast&) { return std::make_shared<StandInClipboardSync>(); },
        [clients](const ClipboardPayload& payload) {
            clients->send(ControlMessage::Clipboard{payload});
        });
    r.audio = make<AudioStreamer>(f.audio, [] { return std::make_shared<StandInAudioStreamer>(); });
    r.system =
        make<SystemControl>(f.system, [] { return std::make_shared<StandInSystemControl>(); });
    // The injector reads the settings afresh for every event that depends on them.
    r.injector = make<InputInjector>(
        f.injector,
        [](const HostRuntime::SettingsProvider&) {
            return std::make_shared<StandInInputInjector>();
        },
        [trustStore = r.trustStore] { return trustStore->settings(); });
    r.network = make<NetworkStatusProvider>(
        f.network,
        [](std::uint16_t session, std::uint16_t relay, const NetworkStatusProvider::OnChange&) {
            return std::make_shared<StandInNetworkStatusProvider>(session, relay);
        },
        config.port, HTTPRelay::kPort,
        [clients](const NetworkStatus& status) {
            clients->send(ControlMessage::NetworkStatus{status});
        });
    r.users = make<UserSessionManager>(
        f.users,
        [](std::shared_ptr<ConsoleUserSource> console) {
            return std::make_shared<StandInUserSessionManager>(std::move(console));
        },
        platform.consoleUser);

    auto services = std::make_shared<HostServices>(HostServices::Members{
        .roster = std::move(r),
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
        [](const std::shared_ptr<TrustStore>&, const HostRuntime::AllowedPorts&) {
            return std::make_shared<StandInHTTPRelay>();
        },
        services->trustStore, std::move(allowedPorts));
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
    auto server =
        std::make_shared<ConnectionServer>(services, config.port, config.advertiseBonjour,
                                           services->users, config.multiUserPortHandoff, options);
    clients->reach(server);
    return {std::move(services), std::move(server), std::move(relay)};
}

HostRuntime::HostRuntime(const HostCoreConfig& config)
    : HostRuntime(config, Platform{}, Factories{}) {}

HostRuntime::HostRuntime(const HostCoreConfig& config, const Platform& platform,
                         Factories factories)
    : HostRuntime(config, build(config, platform, std::move(factories))) {}

HostRuntime::HostRuntime(const HostCoreConfig& config, Parts parts)
    : config(config), services(std::move(parts.services)), server(std::move(parts.server)),
      relay(std::move(parts.relay)), utility_(std::make_shared<SerialQueue>("zelto.utility")) {}

HostRuntime::~HostRuntime() = default;

void HostRuntime::start() {
    server->start();
    if (config.enableRelay && !config.multiUserPortHandoff)
        relay->start();
    if (config.enableBackgroundServices)
        services->forEachPeriodic([](auto& service) { service.start(); });
    if (config.multiUserPortHandoff) {
        // Runs on the console source's own thread: hop at once, holding nothing strongly there,
        // so the last owner of a service can never be let go on that thread.
        services->users->observeConsoleUser(
            [weak = weak_from_this(),
             queue = std::weak_ptr(utility_)](const std::optional<std::string>&) {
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
    if (config.enableBackgroundServices)
        services->forEachPeriodic([](auto& service) { service.stop(); });
    else
        services->agents->stop(); // agent processes clients started end either way
    services->system->releaseAll();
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
