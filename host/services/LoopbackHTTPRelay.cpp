/*
 * Accepts TCP connections on a configured port and hands each one to a RelayConnection. The
 * listener, the map of active connections keyed by raw pointer, and the per-peer waiting limits
 * all live on the relay's queue; the public methods reach them through synchronous calls onto that
 * queue. Each accepted socket is checked against the connection cap, given access data (device
 * tokens read from the trust store when asked for, and the allowed ports), and registered. Its
 * callbacks remove it from the waiting set and the map again, and admitting it can evict another
 * connection that is still waiting.
 */
#include "host/services/LoopbackHTTPRelay.h"

#include "host/base/Log.h"
#include "host/base/PeerAddress.h"

namespace zelto {

namespace {

// The peer's address without its port, IPv4-mapped addresses as plain IPv4.
std::string peerAddress(const asio::ip::tcp::socket& socket) {
    // If the peer is already gone, an empty string is returned.
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec)
        return {};
    // Unmapping makes a peer that arrives over IPv4 and one that arrives over mapped IPv6 count as
    // the same address.
    const auto address = unmappedAddress(remote.address());
    return address.to_string();
}

} // namespace

LoopbackHTTPRelay::LoopbackHTTPRelay(std::shared_ptr<TrustStore> trustStore,
                                     AllowedPorts allowedPorts, Options options)
    : trustStore_(std::move(trustStore)), allowedPorts_(std::move(allowedPorts)), options_(options),
      waiting_(options.maxWaitingPerPeer, options.maxWaiting) {}

LoopbackHTTPRelay::~LoopbackHTTPRelay() {
    // The listener and the connections belong to the queue's thread; close them there before
    // the queue stops (their sockets cannot outlive its io_context).
    queue_.sync([this] {
        closeListener();
        // The map is walked as a local copy, so a change to active_ made while a connection closes
        // cannot disturb the loop.
        auto open = std::move(active_);
        active_.clear();
        for (auto& [id, connection] : open)
            connection->close();
    });
}

void LoopbackHTTPRelay::start() {
    // Synchronous, so start returns only after the listener has opened or failed.
    queue_.sync([this] { openListener(); });
}

void LoopbackHTTPRelay::stopListening() {
    queue_.sync([this] { closeListener(); });
}

std::optional<std::uint16_t> LoopbackHTTPRelay::boundPort() {
    return queue_.sync([this]() -> std::optional<std::uint16_t> {
        if (!listener_)
            return std::nullopt;
        return listener_->port();
    });
}

std::size_t LoopbackHTTPRelay::openConnections() {
    return queue_.sync([this] { return active_.size(); });
}

void LoopbackHTTPRelay::closeListener() {
    if (!listener_)
        return;
    // Reset after closing, so a late error from this listener no longer matches listener_ and is
    // not logged.
    listener_->close();
    listener_.reset();
}

void LoopbackHTTPRelay::openListener() {
    // The listener of an earlier start goes first: two listeners cannot share the port, and the
    // relay never holds more than one.
    closeListener();
    std::shared_ptr<TcpListener> listener;
    std::error_code ec;
    try {
        listener = std::make_shared<TcpListener>(
            queue_.context(), TcpListener::Options{options_.port, options_.descriptorReserve},
            Log::relay);
        // A throwing constructor and an error returned by bind both end up in ec.
        ec = listener->bindAndListen();
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    // On failure listener_ stays empty, so boundPort reports no port.
    if (ec) {
        Log::relay.error("relay listener failed to open port %hu", options_.port);
        return;
    }
    listener_ = listener;
    listener->start(
        [weak = weak_from_this()](asio::ip::tcp::socket socket) {
            if (auto self = weak.lock())
                self->accept(std::move(socket));
        },
        [weak = weak_from_this(), weakListener = std::weak_ptr(listener)](std::error_code ec) {
            auto self = weak.lock();
            // Only an error of the current listener is logged; one from an earlier, replaced
            // listener is ignored.
            if (self && weakListener.lock() == self->listener_)
                Log::relay.error("relay listener failed: %s", ec.message().c_str());
        });
    Log::relay.v("HTTP relay on :" + std::to_string(options_.port));
}

void LoopbackHTTPRelay::accept(asio::ip::tcp::socket socket) {
    // Over the cap the socket is closed at once, without an answer.
    if (active_.size() >= options_.maxConnections) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    const std::string peer = peerAddress(socket);
    RelayAccess access;
    // The tokens are read again on each call, so devices added later count; with no store or no
    // snapshot the list is empty.
    access.storedTokens = [store = trustStore_] {
        std::vector<std::string> tokens;
        if (store)
            if (const auto devices = store->devicesSnapshot())
                for (const auto& device : *devices)
                    tokens.push_back(device.tokenBase64);
        return tokens;
    };
    access.allowedPorts = allowedPorts_;
    auto connection =
        std::make_shared<RelayConnection>(std::move(socket), std::move(access), options_.limits);
    // The connection's work runs on this queue (the accepted socket's), so these are plain calls.
    connection->onAdmitted =
        [weak = weak_from_this()](const std::shared_ptr<RelayConnection>& admitted) {
            if (auto self = weak.lock())
                self->waiting_.leave(admitted.get());
        };
    connection->onClose = [weak =
                               weak_from_this()](const std::shared_ptr<RelayConnection>& closed) {
        if (auto self = weak.lock()) {
            self->waiting_.leave(closed.get());
            self->active_.erase(closed.get());
        }
    };
    // The connection is registered before admission, so any victim that admit names, even this
    // connection, can be found in active_.
    active_.emplace(connection.get(), connection);
    // evict only closes the victim if it has not been admitted by the time its posted check runs.
    if (const auto victim = waiting_.admit(connection.get(), peer)) {
        if (auto it = active_.find(static_cast<const RelayConnection*>(*victim));
            it != active_.end())
            it->second->evict();
    }
    // Started last, once its callbacks are set and it is in active_.
    connection->start();
}

} // namespace zelto
