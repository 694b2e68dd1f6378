#pragma once
// The host's TCP session port: one listener on every interface (IPv4 and IPv6 on one socket), its
// DNS-SD advertisement, the registry of client connections, and the broadcast of control messages
// to every authenticated client on behalf of all services.
//
// Port handoff. Several users may be logged in at once, each running a host. With handoff on,
// only the host running as the console user (the user whose session is on screen) holds the
// port: it binds when it becomes the console session, and a host that loses the console releases
// the port and closes its clients. A bind that fails (the previous owner has not let go yet) is
// retried every 0.75 s. Ownership changes are reported through `onOwnershipChanged`, so the
// runtime can run the HTTP relay exactly while the port is held.
//
//   idle     -- evaluation, console session -->  binding  -- ready -->  owning
//   binding/owning -- listener failed -->  waiting (retry in 0.75 s)
//   binding/owning -- evaluation, not the console session -->  idle (clients closed)
//   any      -- stop() -->  stopped (listener and retry cancelled, clients closed)
//
// Once stopped, work that was already queued (a retry, an evaluation, a bind, an accept) does
// nothing, so nothing binds again behind stop().
//
// Threads: the server owns the queue "zelto.server"; all its state lives there, and
// `onClientsChanged` and `onOwnershipChanged` run there. `start`, `stop`, `ownsPublicPort` and the
// other synchronous reads wait on that queue, so they must not be called on it (the main thread
// calls them). `broadcastControl`, `consoleUserChanged` and `clientSummaries` return at once and
// may be called from any thread. From its queue the server waits only on connections' queues
// (their summaries); connections never wait on the server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/base/TcpListener.h"
#include "host/base/WaitingRoom.h"
#include "host/runtime/ClientConnection.h"

namespace zelto {

class BonjourAdvertiser;
class HostServices;
class UserSessionManager;
struct ControlMessage;

class ConnectionServer final : public std::enable_shared_from_this<ConnectionServer> {
public:
    // The pause before a failed bind is tried again.
    static constexpr std::chrono::milliseconds kRetryDelay{750};
    // Connections not yet authenticated, per peer address and in all. A newcomer beyond either
    // is kept, and room is made by closing one that waits (see WaitingRoom). Authenticated
    // connections do not count.
    static constexpr std::size_t kMaxUnauthenticatedPerPeer = 8;
    static constexpr std::size_t kMaxUnauthenticated = 64;

    struct Options {
        // Advertises the port by DNS-SD; required for advertising, nothing is advertised without.
        std::shared_ptr<BonjourAdvertiser> advertiser = nullptr;
        // The short login name of the user this process runs as, compared with the console user.
        // Absent: looked up in the password database for the process's uid.
        std::optional<std::string> processUser = std::nullopt;
        SerialQueue::Duration retryDelay = kRetryDelay;
        // How long a client has to send its hello, and to authenticate, before it is closed.
        SerialQueue::Duration helloTimeout = ClientConnection::kHelloTimeout;
        SerialQueue::Duration handshakeTimeout = ClientConnection::kHandshakeTimeout;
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

    // Set once, before start(); run on the server's queue. `onClientsChanged` after every change
    // of the registry (registered, authenticated, gone); `onOwnershipChanged(true)` when the port
    // is taken, `(false)` when it is given up.
    std::function<void()> onClientsChanged;
    std::function<void(bool)> onOwnershipChanged;
    // Replaces `onClientsChanged` from any thread, also while the server runs (the menu, built
    // after start).
    void setOnClientsChanged(std::function<void()> callback);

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

    // Sends the message to every authenticated client; returns at once. Any thread.
    void broadcastControl(const ControlMessage& message);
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
    void attemptBind();
    void bindListener();
    void startListener(const std::shared_ptr<TcpListener>& listener);
    void listenerReady(const std::shared_ptr<TcpListener>& listener);
    void listenerFailed(const std::shared_ptr<TcpListener>& listener, std::error_code error);
    void scheduleRebind();
    void releaseListener();
    void dropListener();
    void withdrawAdvertisement();
    void cancelRetry();
    void accept(asio::ip::tcp::socket socket);
    void adopt(asio::ip::tcp::socket socket);
    void logAcceptFailure(const std::string& text);
    void watchClosing(const std::shared_ptr<ClientConnection>& connection);
    void setOwnsPort(bool owns);
    void clientsChanged();

    // Declared first, destroyed last: everything below from listener_ on lives on it.
    SerialQueue queue_{"zelto.server"};
    const std::shared_ptr<HostServices> services_;
    const std::uint16_t requestedPort_;
    const bool advertiseBonjour_;
    const bool portHandoff_;
    const std::shared_ptr<UserSessionManager> users_;
    const std::shared_ptr<BonjourAdvertiser> advertiser_;
    const std::string processUser_;
    const SerialQueue::Duration retryDelay_;
    const SerialQueue::Duration helloTimeout_;
    const SerialQueue::Duration handshakeTimeout_;

    std::shared_ptr<TcpListener> listener_;
    bool ownsPort_ = false;
    QueueTimer retryWork_;
    bool advertised_ = false;
    bool stopped_ = false;
    std::map<const ClientConnection*, std::shared_ptr<ClientConnection>> byID_;
    std::set<const ClientConnection*> authenticated_;
    // The registered connections not yet authenticated, for the limits before authentication.
    WaitingRoom waiting_{kMaxUnauthenticatedPerPeer, kMaxUnauthenticated};
    // Connections closed to make room are logged at most once per kAcceptLogInterval, with the
    // count since.
    std::chrono::steady_clock::time_point lastAcceptLog_{};
    std::size_t unloggedAcceptFailures_ = 0;
    // Connections closed by stop() or a release, watched until they are gone.
    std::vector<std::weak_ptr<ClientConnection>> closing_;
};

} // namespace zelto
