#pragma once
// The root object of the host. Built once from the start-up configuration, it creates every
// service of the ServiceRoster in the roster's order, as the HostServices bundle that every client
// connection receives, hands every producer of pushed state a way to
// ConnectionServer::broadcastControl as it is made, runs the HTTP relay exactly while the session
// port is held, and starts and stops the periodic services as the configuration's switches say. It
// owns them all for the life of the process; the menu reads `config`, `server` and the roster.
//
// Which implementation backs each neighbouring service, and the machine's facilities (who owns
// the console, DNS-SD, the computer's identity), are handed in: the process entry gives the Linux
// ones, tests give fakes. A factory left empty builds the stand-in that answers as a host without
// that facility.
//
// Threads: construct, start() and stop() on the main thread; the runtime must be owned by a
// std::shared_ptr before start(). The producers' broadcasts run on their own queues and only
// queue work on the server's queue. A console-user change hops to the runtime's own utility queue,
// which re-evaluates port ownership and builds the user list off every other queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "host/base/SerialQueue.h"
#include "host/base/TrustStore.h"
#include "host/platform/BonjourAdvertiser.h"
#include "host/platform/ConsoleUserSource.h"
#include "host/platform/HostIdentity.h"
#include "host/runtime/ConnectionServer.h"
#include "host/runtime/HostCoreConfig.h"
#include "host/runtime/HostServices.h"
#include "host/runtime/PairingState.h"
#include "host/runtime/ServiceRoster.h"
#include "host/services/relay/HTTPRelay.h"

namespace zelto {

class HostRuntime final : public std::enable_shared_from_this<HostRuntime> {
public:
    // The machine's facilities. Absent members: nobody owns the console, nothing is advertised,
    // the host has no name (so kFallbackHostName), the process user is looked up, nothing is
    // launched.
    struct Platform {
        std::shared_ptr<ConsoleUserSource> consoleUser = nullptr;
        std::shared_ptr<BonjourAdvertiser> advertiser = nullptr;
        std::shared_ptr<HostIdentity> identity = nullptr;
        std::optional<std::string> processUser = std::nullopt;
        std::shared_ptr<AppLauncher> launcher = nullptr;
    };

    using AllowedPorts = std::function<std::set<std::uint16_t>()>;

    // How each neighbouring service is made: the shared services of the roster (each called once,
    // in the order of construction), the relay and the per-connection services. A service that
    // pushes to clients is handed, in its own terms, where its pushes go: they reach every
    // authenticated client once the server exists.
    struct Factories : ServiceFactories {
        std::function<std::shared_ptr<HTTPRelay>(std::shared_ptr<TrustStore>,
                                                 AllowedPorts allowedPorts)>
            relay;
        // Per-connection services; empty: the bundle's stand-ins.
        StreamSessionFactory makeStreamSession = nullptr;
        FileTransferFactory makeFileTransfer = nullptr;
        FileBrowserFactory makeFileBrowser = nullptr;
    };

    // Builds and wires everything; starts nothing; never fails.
    explicit HostRuntime(const HostCoreConfig& config);
    HostRuntime(const HostCoreConfig& config, const Platform& platform, Factories factories);
    ~HostRuntime();

    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    // Starts the server (its error, a std::system_error, is thrown and nothing else starts), then
    // by the switches the relay, the periodic services and the console-user observation, and logs
    // the start-up line. Called once.
    void start();
    // Stops what start started: clients are sent bye and closed, the relay listener closes, the
    // periodic services and the agents stop, power inhibitions are released. Closes and process
    // terminations are queued, not awaited. Called once.
    void stop();
    // Sends a fresh user list to every authenticated client (built off the caller's thread).
    void broadcastUserList();

    const HostCoreConfig config;
    // The roster of shared services, in the order they are built, with what connections share.
    const std::shared_ptr<HostServices> services;
    const std::shared_ptr<ConnectionServer> server;
    const std::shared_ptr<HTTPRelay> relay;

private:
    struct Parts;
    static Parts build(const HostCoreConfig& config, const Platform& platform, Factories factories);
    HostRuntime(const HostCoreConfig& config, Parts parts);

    // On the utility queue only (asserts it): the console's user changed.
    void consoleUserChanged();

    // Console-user changes and user lists run here, never on the main thread or a service queue.
    const std::shared_ptr<SerialQueue> utility_;
};

} // namespace zelto
