#pragma once
// The host's TCP session port: one TcpListener on every interface (IPv4 and IPv6 on one socket),
// which accepts client connections into the ConnectionRegistry while PortOwnership says the port
// is this host's, advertised by SessionAdvertisement while it is held. Control messages for every
// authenticated client (on behalf of all services) go out through it.
//
// Port handoff. Several users may be logged in at once, each running a host. With handoff on,
// only the host running as the console user (the user whose session is on screen) holds the
// port (see PortOwnership); a bind that fails is retried every 0.75 s. Ownership changes are
// reported through `Options::onOwnershipChanged`, so the runtime can run the HTTP relay exactly
// while the port is held. Once stopped, work that was already queued (a retry, an evaluation, a
// bind, an accept) does nothing, so nothing binds again behind stop().
//
// Threads: the server owns the queue "zelto.server"; all its state lives there, and
// `onClientsChanged` and `onOwnershipChanged` run there. `start`, `stop`, `ownsPublicPort` and the
// other synchronous reads wait on that queue, so they must not be called on it (the main thread
// calls them). `broadcastControl`, `consoleUserChanged` and `clientSummaries` return at once and
// may be called from any thread. From its queue the server waits only on connections' queues
// (their summaries); connections never wait on the server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/base/ListenerAdmission.h"
#include "host/base/SerialQueue.h"
#include "host/base/TcpListener.h"
#include "host/base/ThrottledCount.h"
#include "host/runtime/ClientSession.h"
#include "host/runtime/ConnectionRegistry.h"
#include "host/runtime/PortOwnership.h"
#include "host/runtime/SessionAdvertisement.h"

namespace zelto {

class BonjourAdvertiser;
class HostServices;
class UserSessionManager;
struct ControlMessage;

class ConnectionServer final : public std::enable_shared_from_this<ConnectionServer> {
public:
    // The pause before a failed bind is tried again.
    static constexpr std::chrono::milliseconds kRetryDelay{750};
    // Connections not yet authenticated: per address, per IPv6 /64 and in all (see WaitingRoom;
    // addresses a device proved itself from wait outside these). One that has sent nothing costs
    // little (no read buffer, no timer of its own), so the room is as large as the descriptors
    // allow, half of those the process may open: a newcomer keeps its fair turn even while a
    // crowd holds thousands of connections or connects thousands of times a second.
    static constexpr std::size_t kMaxUnauthenticatedPerAddress = 8;
    static constexpr std::size_t kMaxUnauthenticatedPerNetwork = 256;
    static constexpr std::size_t kMaxUnauthenticated = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kDescriptorShare = 2;
    // Authenticated connections of one device; a newer one closes its oldest beyond this.
    static constexpr std::size_t kMaxConnectionsPerDevice = 8;

    struct Options {
        // Advertises the port by DNS-SD; required for advertising, nothing is advertised without.
        std::shared_ptr<BonjourAdvertiser> advertiser = nullptr;
        // The short login name of the user this process runs as, compared with the console user.
        // Absent: looked up in the password database for the process's uid.
        std::optional<std::string> processUser = std::nullopt;
        SerialQueue::Duration retryDelay = kRetryDelay;
        // How long a client has to send its hello, and to authenticate, before it is closed.
        SerialQueue::Duration helloTimeout = ClientSession::kHelloTimeout;
        SerialQueue::Duration handshakeTimeout = ClientSession::kHandshakeTimeout;
        // Who waits to authenticate, and how many connections one device holds.
        WaitingRoom::Limits admission{.perAddress = kMaxUnauthenticatedPerAddress,
                                      .perNetwork = kMaxUnauthenticatedPerNetwork,
                                      .total = kMaxUnauthenticated};
        std::size_t maxConnectionsPerDevice = kMaxConnectionsPerDevice;
        // Run on the server's queue: after every change of the registry (registered,
        // authenticated, gone), and with true when the port is taken, false when it is given up.
        std::function<void()> onClientsChanged = nullptr;
        std::function<void(bool)> onOwnershipChanged = nullptr;
    };

    // Stores the arguments and creates the queue; starts nothing. Port 0 binds an ephemeral port
    // (see boundPort). The instance name of the advertisement is the computer name of
    // `services->identity`, or kFallbackHostName.
    ConnectionServer(std::shared_ptr<HostServices> services, std::uint16_t port,
                     bool advertiseBonjour, std::shared_ptr<UserSessionManager> users,
                     bool portHandoff, Options options);
    ConnectionServer(std::shared_ptr<HostServices> services, std::uint16_t port,
                     bool advertiseBonjour, std::shared_ptr<UserSessionManager> users,
                     bool portHandoff);
    ~ConnectionServer();

    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Replaces `onClientsChanged` from any thread, also while the server runs (the menu, built
    // after start).
    void setOnClientsChanged(std::function<void()> callback);
    // Whether an ownership callback was given (the runtime gives one only when the relay follows
    // the port).
    bool reportsOwnership() const { return static_cast<bool>(onOwnershipChanged_); }

    // Without handoff: creates the listener now and throws std::system_error when it cannot be
    // made (a port that turns out to be busy is reported later as a listener failure). With
    // handoff: queues one ownership evaluation and never throws. The server must be owned by a
    // std::shared_ptr.
    void start();
    // Cancels the pending retry and the listener, then closes every registered connection (each
    // sends `bye` first). Port ownership keeps its value and no ownership callback is made.
    void stop();
    // With handoff, queues one ownership evaluation; without, does nothing. Any thread.
    void consoleUserChanged();
    // The console user's short name, or nothing, as the user-session service answers it.
    std::optional<std::string> currentConsoleUser() const;
    // Whether the server holds the port.
    bool ownsPublicPort();
    // The start found the port held by someone else (and said so): once the server holds it, it
    // says that on standard error too, at once if it already does. Any thread.
    void announcePortTaken();

    // Sends the message to every authenticated client; returns at once. Any thread.
    void broadcastControl(const ControlMessage& message);
    // Whether a client has authenticated and not yet gone, as of the registry's latest change:
    // whether a broadcast now would reach anyone. Any thread.
    bool hasAuthenticatedClients() const { return hasAuthenticated_.load(); }
    // Sends `farewell` to every authenticated client, then closes it once that message (and its
    // bye) have been handed to TCP; returns at once. Any thread.
    void closeAuthenticatedClients(const ControlMessage& farewell);
    // Hands the summaries of the authenticated clients, oldest connection first, to `completion`
    // on the server's queue.
    void clientSummaries(std::function<void(std::vector<ClientSummary>)> completion);

    // The port the current listener is bound to, once it is ready.
    std::optional<std::uint16_t> boundPort();
    // Waits until every connection closed by stop() or by a release of the port has finished (its
    // last frames handed to TCP and its socket closed), at most `timeout`. True when all have.
    bool waitForClosedConnections(std::chrono::milliseconds timeout);

private:
    // All private operations run on queue_.
    void evaluateOwnership();
    void apply(const std::vector<PortAction>& actions);
    void bindListener();
    void startListener(const std::shared_ptr<TcpListener>& listener);
    void listenerFailed(const std::shared_ptr<TcpListener>& listener, std::error_code error);
    void dropListener();
    void cancelRetry();
    void closeAll();
    // `remote`: the peer as accept gave it.
    void accept(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote);
    void adopt(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote);
    // The connection `id` has just proved itself: its device's address is remembered, and the
    // device's connections beyond its share, or of a token it no longer holds, are closed.
    void authenticated(ConnectionRegistry::ID id);
    // The token the device holds now, or nothing when it is not known.
    std::optional<std::string> currentToken(const Uuid& device) const;
    void reportOwnership(bool owns);
    void sayPortTaken();
    void clientsChanged();

    // Declared first, destroyed last: everything below from listener_ on lives on it.
    SerialQueue queue_{"zelto.server"};
    const std::shared_ptr<HostServices> services_;
    const std::uint16_t requestedPort_;
    const bool portHandoff_;
    const std::shared_ptr<UserSessionManager> users_;
    const std::string processUser_;
    const SerialQueue::Duration retryDelay_;
    const SerialQueue::Duration helloTimeout_;
    const SerialQueue::Duration handshakeTimeout_;
    std::function<void()> onClientsChanged_;
    std::atomic<bool> hasAuthenticated_{false}; // written on the queue at every registry change
    const std::function<void(bool)> onOwnershipChanged_;

    PortOwnership ownership_;
    // A bind found the port busy since it was last held: taking it is worth a line.
    bool waitedForPort_ = false;
    std::shared_ptr<TcpListener> listener_;
    QueueTimer retryWork_;
    SessionAdvertisement advertisement_;
    ConnectionRegistry registry_;
    const std::size_t maxConnectionsPerDevice_;
    // Who waits to authenticate; each cause of a closed or refused connection, failures to set
    // one up and connections closed for their device are logged at most once a minute, with the
    // count since.
    ListenerAdmission admission_;
    QueueTimer tidyWork_;
    ThrottledCount acceptFailures_;
    ThrottledCount deviceDismissals_;
    ThrottledCount pairedAgainDismissals_;
};

} // namespace zelto
