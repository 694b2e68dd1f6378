#include "host/runtime/ConnectionServer.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "host/base/Log.h"
#include "host/base/ProcessUser.h"
#include "host/platform/BonjourAdvertiser.h"
#include "host/platform/HostIdentity.h"
#include "host/runtime/HostServices.h"
#include "host/services/UserSessionManager.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

namespace {

// The peer as people read it: IPv4-mapped addresses as plain IPv4, IPv6 in brackets, then the
// port.
std::string endpointText(const asio::ip::tcp::socket& socket) {
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec)
        return "unknown";
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const auto host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(remote.port());
}

constexpr std::chrono::seconds kAcceptLogInterval{10};

} // namespace

ConnectionServer::ConnectionServer(std::shared_ptr<HostServices> services, std::uint16_t port,
                                   bool advertiseBonjour, std::shared_ptr<UserSessionManager> users,
                                   bool portHandoff, Options options)
    : services_(std::move(services)), requestedPort_(port), advertiseBonjour_(advertiseBonjour),
      portHandoff_(portHandoff), users_(std::move(users)),
      advertiser_(std::move(options.advertiser)),
      processUser_(options.processUser ? std::move(*options.processUser)
                                       : processUserName().value_or(std::string())),
      retryDelay_(options.retryDelay), helloTimeout_(options.helloTimeout),
      handshakeTimeout_(options.handshakeTimeout) {}

ConnectionServer::ConnectionServer(std::shared_ptr<HostServices> services, std::uint16_t port,
                                   bool advertiseBonjour, std::shared_ptr<UserSessionManager> users,
                                   bool portHandoff)
    : ConnectionServer(std::move(services), port, advertiseBonjour, std::move(users), portHandoff,
                       Options{}) {}

ConnectionServer::~ConnectionServer() {
    // The listener and the timer belong to the queue's thread; end them there before the queue
    // goes. Connections are only let go: each is destroyed on its own queue.
    queue_.sync([this] {
        stopped_ = true;
        cancelRetry();
        dropListener();
        byID_.clear();
        authenticated_.clear();
    });
}

// ---- public entry points --------------------------------------------------------------------

void ConnectionServer::start() {
    if (portHandoff_) {
        queue_.async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->evaluateOwnership();
        });
        return;
    }
    // Without handoff the listener is made before start returns, so a failure to make it fails
    // the start.
    queue_.sync([this] {
        if (!stopped_ && !listener_)
            bindListener();
    });
}

void ConnectionServer::stop() {
    queue_.sync([this] {
        stopped_ = true;
        cancelRetry();
        dropListener();
    });
    auto open = queue_.sync([this] {
        std::vector<std::shared_ptr<ClientConnection>> list;
        for (const auto& [id, connection] : byID_) {
            list.push_back(connection);
            watchClosing(connection);
        }
        return list;
    });
    for (const auto& connection : open)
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
    return queue_.sync([this] { return ownsPort_; });
}

void ConnectionServer::broadcastControl(const ControlMessage& message) {
    // Encoded once, here; every client gets the same bytes.
    Bytes frame;
    try {
        frame = ControlCoder::frame(message).encoded();
    } catch (const EncodeError&) {
        return; // an unencodable message is dropped without a word, as a single send drops it
    }
    queue_.async([weak = weak_from_this(), frame = std::move(frame)] {
        auto self = weak.lock();
        if (!self)
            return;
        for (const auto* id : self->authenticated_) {
            auto it = self->byID_.find(id);
            if (it != self->byID_.end())
                it->second->rawSend(frame, false);
        }
    });
}

void ConnectionServer::setOnClientsChanged(std::function<void()> callback) {
    queue_.async([weak = weak_from_this(), callback = std::move(callback)]() mutable {
        if (auto self = weak.lock())
            self->onClientsChanged = std::move(callback);
    });
}

void ConnectionServer::closeAuthenticatedClients(const ControlMessage& farewell) {
    queue_.async([weak = weak_from_this(), farewell] {
        auto self = weak.lock();
        if (!self)
            return;
        for (const auto* id : self->authenticated_) {
            auto it = self->byID_.find(id);
            if (it == self->byID_.end())
                continue;
            // Both hop onto the connection's queue in this order, so the farewell goes out first.
            it->second->send(farewell);
            it->second->close();
        }
    });
}

void ConnectionServer::clientSummaries(std::function<void(std::vector<ClientSummary>)> completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self)
            return;
        std::vector<ClientSummary> list;
        for (const auto* id : self->authenticated_) {
            auto it = self->byID_.find(id);
            if (it != self->byID_.end())
                list.push_back(it->second->summary());
        }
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
        const bool done = queue_.sync([this] {
            std::erase_if(closing_, [](const auto& weak) { return weak.expired(); });
            return closing_.empty();
        });
        if (done)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- port ownership -------------------------------------------------------------------------

void ConnectionServer::evaluateOwnership() {
    if (stopped_)
        return;
    if (!portHandoff_) {
        if (!listener_)
            attemptBind();
        return;
    }
    const auto console = users_->consoleUser();
    if (console && *console == processUser_) {
        if (!listener_)
            attemptBind();
    } else if (listener_) {
        releaseListener();
    }
}

void ConnectionServer::attemptBind() {
    if (stopped_)
        return;
    cancelRetry();
    try {
        bindListener();
    } catch (const std::system_error& e) {
        Log::server.v("bind :" + std::to_string(requestedPort_) +
                      " busy, retrying: " + e.code().message());
        scheduleRebind();
    }
}

void ConnectionServer::bindListener() {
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
    if (stopped_ || listener != listener_)
        return;
    if (const auto ec = listener->bindAndListen()) {
        listenerFailed(listener, ec);
        return;
    }
    listenerReady(listener);
    if (listener != listener_)
        return; // an owner's callback let it go
    listener->start(
        [weak = weak_from_this()](asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            if (self && !self->stopped_)
                self->accept(std::move(socket));
        },
        [weak = weak_from_this(), weakListener = std::weak_ptr(listener)](std::error_code ec) {
            auto self = weak.lock();
            auto listener = weakListener.lock();
            if (self && listener && !self->stopped_)
                self->listenerFailed(listener, ec);
        });
}

void ConnectionServer::listenerReady(const std::shared_ptr<TcpListener>& listener) {
    const std::uint16_t port = listener->port().value_or(requestedPort_);
    if (advertiseBonjour_ && advertiser_) {
        const std::string computerName =
            services_ && services_->identity ? services_->identity->computerName() : "";
        advertiser_->advertise(bonjourInstanceName(computerName),
                               std::string(WireProtocol::kBonjourType), port);
        advertised_ = true;
    }
    if (ownsPort_)
        return;
    Log::server.info("listening on :%hu", port);
    setOwnsPort(true);
}

void ConnectionServer::listenerFailed(const std::shared_ptr<TcpListener>& listener,
                                      std::error_code error) {
    if (listener != listener_)
        return;
    Log::server.error("listener failed: %s", error.message().c_str());
    withdrawAdvertisement();
    if (!portHandoff_)
        return; // the failed listener stays; nothing retries
    if (ownsPort_)
        setOwnsPort(false);
    scheduleRebind();
}

void ConnectionServer::logAcceptFailure(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (lastAcceptLog_ != std::chrono::steady_clock::time_point{} &&
        now - lastAcceptLog_ < kAcceptLogInterval) {
        ++unloggedAcceptFailures_;
        return;
    }
    if (unloggedAcceptFailures_ > 0)
        Log::server.error("%s (and %zu more since the last report)", text.c_str(),
                          unloggedAcceptFailures_);
    else
        Log::server.error("%s", text.c_str());
    lastAcceptLog_ = now;
    unloggedAcceptFailures_ = 0;
}

void ConnectionServer::scheduleRebind() {
    dropListener();
    cancelRetry();
    retryWork_ = queue_.after(retryDelay_, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->evaluateOwnership();
    });
}

void ConnectionServer::releaseListener() {
    cancelRetry();
    dropListener();
    ownsPort_ = false;
    Log::server.info("released public port :%hu — not the console session", requestedPort_);
    if (onOwnershipChanged)
        onOwnershipChanged(false);
    // Every connection, authenticated or still in its handshake, is sent bye and closed; each
    // leaves the registry when its close callback arrives.
    for (const auto& [id, connection] : byID_) {
        watchClosing(connection);
        connection->close();
    }
}

void ConnectionServer::watchClosing(const std::shared_ptr<ClientConnection>& connection) {
    std::erase_if(closing_, [](const auto& weak) { return weak.expired(); });
    closing_.push_back(connection);
}

void ConnectionServer::dropListener() {
    if (!listener_)
        return;
    listener_->close();
    listener_.reset();
    withdrawAdvertisement();
}

void ConnectionServer::withdrawAdvertisement() {
    if (!advertised_)
        return;
    advertised_ = false;
    advertiser_->withdraw();
}

void ConnectionServer::cancelRetry() {
    retryWork_.cancel();
    retryWork_ = {};
}

void ConnectionServer::setOwnsPort(bool owns) {
    ownsPort_ = owns;
    if (onOwnershipChanged)
        onOwnershipChanged(owns);
}

// ---- the registry ---------------------------------------------------------------------------

void ConnectionServer::accept(asio::ip::tcp::socket socket) {
    // Whatever goes wrong with one connection closes that socket and nothing else: the accept
    // loop goes on.
    try {
        adopt(std::move(socket));
    } catch (const std::exception& e) {
        logAcceptFailure(std::string("setting up a connection failed: ") + e.what());
    }
}

void ConnectionServer::adopt(asio::ip::tcp::socket socket) {
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    std::string peer;
    if (!ec) {
        auto address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        peer = address.to_string();
    }
    Log::server.event("TCP client connected: " + endpointText(socket));
    ClientConnection::Options options;
    options.helloTimeout = helloTimeout_;
    options.handshakeTimeout = handshakeTimeout_;
    auto connection = ClientConnection::create(std::move(socket), services_, options);
    std::weak_ptr<ConnectionServer> weak = weak_from_this();
    connection->onClose = [weak](const std::shared_ptr<ClientConnection>& closed) {
        auto self = weak.lock();
        if (!self)
            return;
        self->queue_.async([weak, id = closed.get()] {
            auto self = weak.lock();
            if (!self)
                return;
            self->authenticated_.erase(id);
            self->byID_.erase(id);
            self->waiting_.leave(id);
            self->clientsChanged();
        });
    };
    connection->onAuthenticated = [weak](const std::shared_ptr<ClientConnection>& done) {
        auto self = weak.lock();
        if (!self)
            return;
        self->queue_.async([weak, id = done.get()] {
            auto self = weak.lock();
            if (!self)
                return;
            // A connection that has already left the registry is not brought back.
            if (!self->byID_.contains(id))
                return;
            self->authenticated_.insert(id);
            self->waiting_.leave(id);
            self->clientsChanged();
        });
    };
    connection->onHello = [weak](const std::shared_ptr<ClientConnection>& hello) {
        auto self = weak.lock();
        if (!self)
            return;
        self->queue_.async([weak, id = hello.get()] {
            if (auto self = weak.lock())
                self->waiting_.advance(id);
        });
    };
    // Registered at once, on the queue, before the connection starts: neither of its callbacks
    // can overtake the registration, and a release or stop queued meanwhile finds it and closes it.
    byID_.emplace(connection.get(), connection);
    if (const auto victim = waiting_.admit(connection.get(), peer)) {
        auto it = byID_.find(static_cast<const ClientConnection*>(*victim));
        if (it != byID_.end()) {
            logAcceptFailure("too many connections waiting to authenticate; closed one from " +
                             it->second->peerHost() + " to make room");
            it->second->evict();
        }
    }
    clientsChanged();
    connection->start();
}

void ConnectionServer::clientsChanged() {
    if (onClientsChanged)
        onClientsChanged();
}

} // namespace zelto
