#include "host/runtime/HostRuntime.h"

#include <string>
#include <utility>

#include "host/base/Guarded.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"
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
        LockGuard lock(mutex_);
        server_ = server;
    }
    void send(const ControlMessage& message) const {
        std::shared_ptr<ConnectionServer> server;
        {
            LockGuard lock(mutex_);
            server = server_.lock();
        }
        if (server)
            server->broadcastControl(message);
    }
    // Whether a message sent now would reach a client.
    bool anyone() const {
        std::shared_ptr<ConnectionServer> server;
        {
            LockGuard lock(mutex_);
            server = server_.lock();
        }
        return server && server->hasAuthenticatedClients();
    }

private:
    mutable Mutex mutex_;
    std::weak_ptr<ConnectionServer> server_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace

// The stores and every service of the roster in its order, the bundle, the relay, and the server
// last (it drives the relay).
HostRuntime::Parts HostRuntime::build(const HostCoreConfig& config, const Platform& platform,
                                      Factories f) {
    auto clients = std::make_shared<ClientBroadcast>();
    auto broadcast = [clients](const ControlMessage& message) { clients->send(message); };
    const auto dataFolder = HostSupportPaths::directory(config.trustStoreDirectory);
    ServiceRoster::Dependencies given{
        .trustStore = std::make_shared<TrustStore>(config.trustStoreDirectory),
        .pairing = config.fixedPIN ? std::make_shared<PairingState>(*config.fixedPIN)
                                   : std::make_shared<PairingState>(),
        .dataFolder = dataFolder,
        .terminalBridge = config.enableTerminalBridge,
        .sessionPort = config.port,
        .consoleUser = platform.consoleUser,
        .broadcast = broadcast,
        .listening = [clients] { return clients->anyone(); },
    };

    auto services = std::make_shared<HostServices>(HostServices::Members{
        .roster = ServiceRoster::make(f, std::move(given)),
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
    auto relay = f.relay ? f.relay(services->trustStore, std::move(allowedPorts))
                         : std::make_shared<StandInHTTPRelay>();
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
                    if (auto self = weak.lock())
                        self->consoleUserChanged();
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

void HostRuntime::consoleUserChanged() {
    ZELTO_ASSERT_ON_QUEUE(*utility_);
    server->consoleUserChanged();
    broadcastUserList();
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
