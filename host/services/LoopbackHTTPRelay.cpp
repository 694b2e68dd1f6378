#include "host/services/LoopbackHTTPRelay.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "host/base/Log.h"

namespace zelto {

struct LoopbackHTTPRelay::Listener {
    explicit Listener(asio::io_context& context) : acceptor(context) {}
    asio::ip::tcp::acceptor acceptor;
};

namespace {

// Accept errors that concern one connection or a passing shortage, not the listener.
bool isTransient(std::error_code ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

} // namespace

LoopbackHTTPRelay::LoopbackHTTPRelay(std::shared_ptr<TrustStore> trustStore,
                                     AllowedPorts allowedPorts, Options options)
    : trustStore_(std::move(trustStore)), allowedPorts_(std::move(allowedPorts)),
      options_(options) {}

LoopbackHTTPRelay::~LoopbackHTTPRelay() {
    // The acceptor belongs to the queue's thread; close it there before the queue stops.
    queue_.sync([this] {
        if (listener_) {
            std::error_code ignored;
            listener_->acceptor.close(ignored);
            listener_.reset();
        }
    });
}

void LoopbackHTTPRelay::start() {
    queue_.sync([this] { openListener(); });
}

void LoopbackHTTPRelay::stopListening() {
    queue_.sync([this] {
        if (!listener_)
            return;
        std::error_code ignored;
        listener_->acceptor.close(ignored);
        listener_.reset();
    });
}

std::optional<std::uint16_t> LoopbackHTTPRelay::boundPort() {
    return queue_.sync([this]() -> std::optional<std::uint16_t> {
        if (!listener_)
            return std::nullopt;
        std::error_code ec;
        const auto local = listener_->acceptor.local_endpoint(ec);
        if (ec)
            return std::nullopt;
        return local.port();
    });
}

std::size_t LoopbackHTTPRelay::openConnections() {
    return queue_.sync([this] { return active_.size(); });
}

void LoopbackHTTPRelay::openListener() {
    // The listener of an earlier start goes first: two listeners cannot share the port, and the
    // relay never holds more than one.
    if (listener_) {
        std::error_code ignored;
        listener_->acceptor.close(ignored);
        listener_.reset();
    }
    auto listener = std::make_shared<Listener>(queue_.context());
    auto& acceptor = listener->acceptor;
    std::error_code ec;
    // One socket for IPv4 and IPv6 where the machine has IPv6; IPv4 alone where it has not.
    auto protocol = asio::ip::tcp::v6();
    acceptor.open(protocol, ec);
    if (!ec)
        acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
        protocol = asio::ip::tcp::v4();
        ec.clear();
        acceptor.open(protocol, ec);
    }
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(asio::ip::tcp::endpoint(protocol, options_.port), ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        Log::relay.error("relay listener failed to open port %hu", options_.port);
        return;
    }
    listener_ = listener;
    armAccept(listener);
    Log::relay.v("HTTP relay on :" + std::to_string(options_.port));
}

void LoopbackHTTPRelay::armAccept(const std::shared_ptr<Listener>& listener) {
    listener->acceptor.async_accept(
        [weak = weak_from_this(),
         weakListener = std::weak_ptr(listener)](std::error_code ec, asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            auto listener = weakListener.lock();
            if (!self || !listener || listener != self->listener_ ||
                ec == asio::error::operation_aborted)
                return;
            if (!ec) {
                self->accept(std::move(socket));
                self->armAccept(listener);
            } else if (isTransient(ec)) {
                Log::relay.v("relay accept failed: " + ec.message());
                // A shortage of descriptors passes once connections close: try again shortly.
                self->queue_.after(std::chrono::milliseconds(100), [weak, weakListener] {
                    auto self = weak.lock();
                    auto listener = weakListener.lock();
                    if (self && listener && listener == self->listener_)
                        self->armAccept(listener);
                });
            } else {
                Log::relay.error("relay listener failed: %s", ec.message().c_str());
            }
        });
}

void LoopbackHTTPRelay::accept(asio::ip::tcp::socket socket) {
    if (active_.size() >= options_.maxConnections) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    RelayAccess access;
    access.storedTokens = [store = trustStore_] {
        std::vector<std::string> tokens;
        if (store)
            for (const auto& device : store->trustedDevices())
                tokens.push_back(device.tokenBase64);
        return tokens;
    };
    access.allowedPorts = allowedPorts_;
    auto connection =
        std::make_shared<RelayConnection>(std::move(socket), std::move(access), options_.limits);
    connection->onClose = [weak =
                               weak_from_this()](const std::shared_ptr<RelayConnection>& closed) {
        auto self = weak.lock();
        if (!self)
            return;
        self->queue_.async([weak, closed] {
            if (auto self = weak.lock())
                self->active_.erase(closed);
        });
    };
    active_.insert(connection);
    connection->start();
}

} // namespace zelto
