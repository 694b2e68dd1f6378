#include "host/runtime/ConnectionServer.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/base/AdoptedSocket.h"
#include "host/base/Log.h"
#include "host/base/PeerAddress.h"
#include "host/base/ProcessUser.h"
#include "host/base/TrustStore.h"
#include "host/runtime/ClientConnection.h"
#include "host/runtime/ConnectionReaper.h"
#include "host/runtime/HostServices.h"
#include "host/services/system/UserSessionManager.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

// The peer with its port as accept gave it: IPv4-mapped addresses as plain IPv4, IPv6 in
// brackets.
std::string endpointText(const asio::ip::tcp::endpoint& remote) {
    const auto address = peerAddress(remote);
    if (!address)
        return "unknown";
    const auto host = address->to_string();
    return (address->is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(remote.port());
}

} // namespace

ConnectionServer::ConnectionServer(std::shared_ptr<HostServices> services, std::uint16_t port,
                                   bool advertiseBonjour, std::shared_ptr<UserSessionManager> users,
                                   bool portHandoff, Options options)
    : services_(std::move(services)), requestedPort_(port), portHandoff_(portHandoff),
      users_(std::move(users)),
      processUser_(options.processUser ? std::move(*options.processUser)
                                       : processUserName().value_or(std::string())),
      retryDelay_(options.retryDelay), helloTimeout_(options.helloTimeout),
      handshakeTimeout_(options.handshakeTimeout),
      onClientsChanged_(std::move(options.onClientsChanged)),
      onOwnershipChanged_(std::move(options.onOwnershipChanged)), ownership_(portHandoff),
      advertisement_(std::move(options.advertiser), advertiseBonjour,
                     services_ ? services_->identity : nullptr),
      registry_(options.maxConnectionsPerDevice),
      maxConnectionsPerDevice_(options.maxConnectionsPerDevice),
      admission_(Log::server, "authenticate",
                 {.limits = options.admission,
                  .descriptorShare = kDescriptorShare,
                  .tidyLater =
                      [this](ListenerAdmission::Clock::duration delay) {
                          // Runs on the queue, as every admission step does.
                          tidyWork_ = queue_.after(delay, [weak = weak_from_this()] {
                              if (auto self = weak.lock())
                                  self->admission_.tidy(std::chrono::steady_clock::now());
                          });
                      }},
                 [services = services_](const std::string& address, auto) {
                     return services && services->trustStore &&
                            services->trustStore->provenAddresses().contains(address);
                 }) {}

ConnectionServer::ConnectionServer(std::shared_ptr<HostServices> services, std::uint16_t port,
                                   bool advertiseBonjour, std::shared_ptr<UserSessionManager> users,
                                   bool portHandoff)
    : ConnectionServer(std::move(services), port, advertiseBonjour, std::move(users), portHandoff,
                       Options{}) {}

ConnectionServer::~ConnectionServer() {
    // The listener and the timer belong to the queue's thread; end them there before the queue
    // goes. Connections are only let go: each is destroyed on its own queue.
    queue_.sync([this] {
        ownership_.stop();
        cancelRetry();
        tidyWork_.cancel();
        dropListener();
        registry_.clear();
        admission_.clear();
    });
}

// ---- public entry points --------------------------------------------------------------------

void ConnectionServer::start() {
    // Connections live on the pool, are moved onto it on "zelto.sockets" and are deleted on the
    // reaper: all three are made, with their descriptors, before the first of them can be
    // accepted, since a crowd may leave none for them later.
    SerialQueue::startPool();
    prepareSocketMoves();
    connectionReaper();
    if (portHandoff_) {
        queue_.async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->evaluateOwnership();
        });
        return;
    }
    // Without handoff the listener is made before start returns, so a failure to make it fails
    // the start.
    queue_.sync([this] { apply(ownership_.evaluate(true)); });
}

void ConnectionServer::stop() {
    queue_.sync([this] { apply(ownership_.stop()); });
    // Closed off the queue: each close only queues work on its connection.
    for (const auto& connection : queue_.sync([this] { return registry_.watchAllClosing(); }))
        connection->close();
}

void ConnectionServer::consoleUserChanged() {
    if (!portHandoff_)
        return;
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->evaluateOwnership();
    });
}

std::optional<std::string> ConnectionServer::currentConsoleUser() const {
    return users_->consoleUser();
}

bool ConnectionServer::ownsPublicPort() {
    return queue_.sync([this] { return ownership_.owns(); });
}

void ConnectionServer::announcePortTaken() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->ownership_.owns())
            self->sayPortTaken();
        else
            self->waitedForPort_ = true;
    });
}

void ConnectionServer::sayPortTaken() {
    Log::server.event("Port " + std::to_string(requestedPort_) +
                      " is free again: Zelto Host has taken it");
}

void ConnectionServer::broadcastControl(const ControlMessage& message) {
    // Encoded once, here; every client gets the same bytes.
    auto frame = ClientConnection::encodedControl(message);
    if (!frame)
        return;
    queue_.async([weak = weak_from_this(), frame = std::move(*frame)] {
        if (auto self = weak.lock())
            for (const auto& connection : self->registry_.authenticated())
                connection->rawSend(frame);
    });
}

void ConnectionServer::setOnClientsChanged(std::function<void()> callback) {
    queue_.async([weak = weak_from_this(), callback = std::move(callback)]() mutable {
        if (auto self = weak.lock())
            self->onClientsChanged_ = std::move(callback);
    });
}

void ConnectionServer::closeAuthenticatedClients(const ControlMessage& farewell) {
    queue_.async([weak = weak_from_this(), farewell] {
        auto self = weak.lock();
        if (!self)
            return;
        for (const auto& connection : self->registry_.authenticated()) {
            // Both hop onto the connection's queue in this order, so the farewell goes out first.
            connection->send(farewell);
            connection->close();
        }
    });
}

void ConnectionServer::clientSummaries(std::function<void(std::vector<ClientSummary>)> completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self)
            return;
        std::vector<ClientSummary> list;
        for (const auto& connection : self->registry_.authenticated())
            list.push_back(connection->summary());
        std::stable_sort(
            list.begin(), list.end(),
            [](const ClientSummary& a, const ClientSummary& b) { return a.since < b.since; });
        completion(std::move(list));
    });
}

std::optional<std::uint16_t> ConnectionServer::boundPort() {
    return queue_.sync([this]() -> std::optional<std::uint16_t> {
        if (!listener_)
            return std::nullopt;
        return listener_->port();
    });
}

bool ConnectionServer::waitForClosedConnections(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (queue_.sync([this] { return registry_.closingDone(); }))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- port ownership -------------------------------------------------------------------------

void ConnectionServer::evaluateOwnership() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (ownership_.stopped())
        return;
    const auto console = users_->consoleUser();
    apply(ownership_.evaluate(console && *console == processUser_));
}

void ConnectionServer::apply(const std::vector<PortAction>& actions) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    for (const auto action : actions) {
        switch (action) {
        case PortAction::cancelRetry:
            cancelRetry();
            break;
        case PortAction::dropListener:
            dropListener();
            break;
        case PortAction::bind:
            try {
                bindListener();
            } catch (const std::system_error& e) {
                const auto next = ownership_.bindFailed();
                if (!portHandoff_)
                    throw; // the start fails
                Log::server.v("bind :" + std::to_string(requestedPort_) +
                              " busy, retrying: " + e.code().message());
                waitedForPort_ = true;
                apply(next);
            }
            break;
        case PortAction::scheduleRetry:
            retryWork_ = queue_.after(retryDelay_, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->evaluateOwnership();
            });
            break;
        case PortAction::reportOwned:
            Log::server.info("listening on :%hu", listener_
                                                      ? listener_->port().value_or(requestedPort_)
                                                      : requestedPort_);
            // The wait was said on standard error at start: its end is said there too.
            if (waitedForPort_)
                sayPortTaken();
            waitedForPort_ = false;
            reportOwnership(true);
            break;
        case PortAction::reportReleased:
            Log::server.info("released public port :%hu — not the console session", requestedPort_);
            reportOwnership(false);
            break;
        case PortAction::reportLost:
            reportOwnership(false);
            break;
        case PortAction::closeClients:
            // Every connection, authenticated or still in its handshake, is sent bye and closed;
            // each leaves the registry when its close callback arrives.
            for (const auto& connection : registry_.watchAllClosing())
                connection->close();
            break;
        }
    }
}

void ConnectionServer::bindListener() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Throws std::system_error when the socket cannot be made.
    auto listener = std::make_shared<TcpListener>(
        queue_.context(), TcpListener::Options{requestedPort_, 0}, Log::server);
    dropListener();
    listener_ = listener;
    // The listener binds and reports its state on the queue, after the current work, as a
    // listener that was just started does.
    asio::post(queue_.context(), [weak = weak_from_this(), weakListener = std::weak_ptr(listener)] {
        auto self = weak.lock();
        auto listener = weakListener.lock();
        if (self && listener)
            self->startListener(listener);
    });
}

void ConnectionServer::startListener(const std::shared_ptr<TcpListener>& listener) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (ownership_.stopped() || listener != listener_)
        return;
    if (const auto ec = listener->bindAndListen()) {
        waitedForPort_ = true;
        listenerFailed(listener, ec);
        return;
    }
    advertisement_.advertise(listener->port().value_or(requestedPort_));
    apply(ownership_.listenerReady());
    if (listener != listener_)
        return; // an owner's callback let it go
    listener->start(
        [weak = weak_from_this()](asio::ip::tcp::socket socket,
                                  const asio::ip::tcp::endpoint& remote) {
            auto self = weak.lock();
            if (self && !self->ownership_.stopped())
                self->accept(std::move(socket), remote);
        },
        [weak = weak_from_this(), weakListener = std::weak_ptr(listener)](std::error_code ec) {
            auto self = weak.lock();
            auto listener = weakListener.lock();
            if (self && listener && !self->ownership_.stopped())
                self->listenerFailed(listener, ec);
        });
}

void ConnectionServer::listenerFailed(const std::shared_ptr<TcpListener>& listener,
                                      std::error_code error) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (listener != listener_)
        return;
    Log::server.error("listener failed: %s", error.message().c_str());
    advertisement_.withdraw();
    apply(ownership_.listenerFailed());
}

void ConnectionServer::dropListener() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!listener_)
        return;
    listener_->close();
    listener_.reset();
    advertisement_.withdraw();
}

void ConnectionServer::cancelRetry() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    retryWork_.cancel();
    retryWork_ = {};
}

void ConnectionServer::reportOwnership(bool owns) {
    if (onOwnershipChanged_)
        onOwnershipChanged_(owns);
}

// ---- accepting into the registry ------------------------------------------------------------

void ConnectionServer::accept(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Whatever goes wrong with one connection closes that socket and nothing else: the accept
    // loop goes on.
    try {
        adopt(std::move(socket), remote);
    } catch (const std::exception& e) {
        if (const auto count = acceptFailures_.note(std::chrono::steady_clock::now()))
            Log::server.error("setting up a connection failed: %s (%zu since the last report)",
                              e.what(), *count);
    }
}

void ConnectionServer::adopt(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Decided before anything is spent on it: a refused newcomer costs no more than its accept,
    // no connection object and no log line of its own (a crowd refused a thousand times a second
    // shows as one line a minute).
    const auto newcomer = admission_.admit(socket, remote, std::chrono::steady_clock::now());
    if (!newcomer)
        return;
    Log::server.trace("TCP client connected: " + endpointText(remote));
    // Each event hops onto the server's queue holding the connection only as a key.
    const auto onQueue = [weak = weak_from_this()](auto step) {
        return [weak, step](const std::shared_ptr<ClientSession>& which) {
            auto self = weak.lock();
            if (!self)
                return;
            self->queue_.async([weak, step, id = which.get()] {
                if (auto self = weak.lock())
                    step(*self, id);
            });
        };
    };
    ClientSession::Events events{
        .onClose = onQueue([](ConnectionServer& self, ConnectionRegistry::ID id) {
            const auto connection = self.registry_.find(id);
            self.registry_.remove(id);
            self.admission_.ended(id, connection && connection->faulted(),
                                  std::chrono::steady_clock::now());
            self.clientsChanged();
        }),
        .onAuthenticated = onQueue(
            [](ConnectionServer& self, ConnectionRegistry::ID id) { self.authenticated(id); }),
    };
    auto connection = ClientSession::create(
        std::move(socket), services_, std::move(events),
        {.helloTimeout = helloTimeout_, .handshakeTimeout = handshakeTimeout_});
    // Registered at once, on the queue, before the connection starts: neither of its callbacks
    // can overtake the registration, and a release or stop queued meanwhile finds it and closes it.
    registry_.add(connection);
    admission_.enter(connection.get(), *newcomer, [weak = std::weak_ptr(connection)] {
        if (auto evicted = weak.lock())
            evicted->evict();
    });
    clientsChanged();
    connection->start();
}

void ConnectionServer::authenticated(ConnectionRegistry::ID id) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto connection = registry_.find(id);
    if (!connection)
        return; // it has already left the registry: it is not brought back
    admission_.proven(id);
    // Rights follow the proof: the device whose proof verified, whatever a hello named before.
    const auto proven = connection->provenDevice();
    std::vector<ConnectionRegistry::Dismissed> dismissed;
    registry_.authenticate(id, proven ? currentToken(proven->deviceID) : std::nullopt, dismissed);
    if (proven && services_ && services_->trustStore)
        services_->trustStore->provenAddresses().remember(proven->deviceID, connection->peerHost());
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [closing, why] : dismissed) {
        if (why == ConnectionRegistry::Dismissal::pairedAgain) {
            if (const auto count = pairedAgainDismissals_.note(now))
                Log::server.event("closed " + std::to_string(*count) +
                                  " connection(s) of a device that paired again, which proved "
                                  "its old token (the latest " +
                                  Log::escape(closing->displayDescription()) + ")");
        } else if (const auto count = deviceDismissals_.note(now)) {
            Log::server.event("closed " + std::to_string(*count) +
                              " connection(s) of a device that opened more than " +
                              std::to_string(maxConnectionsPerDevice_) + " (the latest " +
                              Log::escape(closing->displayDescription()) + ")");
        }
        closing->close();
    }
    clientsChanged();
}

std::optional<std::string> ConnectionServer::currentToken(const Uuid& device) const {
    if (!services_ || !services_->trustStore)
        return std::nullopt;
    const auto devices = services_->trustStore->devicesSnapshot();
    if (!devices)
        return std::nullopt;
    for (const auto& trusted : *devices)
        if (trusted.deviceID == device)
            return trusted.tokenBase64;
    return std::nullopt;
}

void ConnectionServer::clientsChanged() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    hasAuthenticated_ = !registry_.authenticated().empty();
    if (onClientsChanged_)
        onClientsChanged_();
}

} // namespace zelto
