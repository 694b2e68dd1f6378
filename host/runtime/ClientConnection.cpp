// The connection's life (creation, start, the handshake deadline, teardown and the orderly close),
// its published summary, and the glue between the transport and the handshake and dispatcher. The
// read side is in ClientConnectionReading.cpp, the send side in ClientConnectionSending.cpp.
#include "host/runtime/ClientConnection.h"

#include <unistd.h>

#include <asio/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/base/AllocatorTuning.h"
#include "host/base/Log.h"
#include "host/base/PeerAddress.h"
#include "host/base/TrustStore.h"
#include "host/runtime/ClientDispatcher.h"
#include "host/runtime/HostHandshakeAuthority.h"
#include "host/runtime/HostServices.h"
#include "host/runtime/UnsentBudget.h"
#include "host/services/FileChunkBuffers.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

namespace {

constexpr const char* kConnecting = "connecting…";

// The peer's address (IPv4-mapped shown as IPv4) and port, or nothing when the socket has none.
std::optional<asio::ip::tcp::endpoint> peerOf(const asio::ip::tcp::socket& socket) {
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec)
        return std::nullopt;
    return asio::ip::tcp::endpoint(unmappedAddress(remote.address()), remote.port());
}

std::optional<asio::ip::address> addressOf(const std::optional<asio::ip::tcp::endpoint>& peer) {
    if (!peer)
        return std::nullopt;
    return peer->address();
}

// The socket on `executor`; a socket of another io_context is moved over by its descriptor. The
// descriptor is closed when it cannot be adopted.
asio::ip::tcp::socket adopt(const asio::any_io_executor& executor, asio::ip::tcp::socket socket) {
    if (!socket.is_open())
        return asio::ip::tcp::socket(executor);
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    const auto protocol = ec ? asio::ip::tcp::v6() : local.protocol();
    const auto fd = socket.release(ec);
    if (ec)
        return asio::ip::tcp::socket(executor);
    try {
        return asio::ip::tcp::socket(executor, protocol, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// Where connections are deleted. Never destroyed: a connection may still let go of itself (its
// close grace timer) while the process exits. At exit the deletions already handed to it finish
// first, so their threads are over before the libraries clean up behind them (OpenSSL frees its
// locks at exit; it registered its handler earlier, so it runs after this one).
SerialQueue& reaper() {
    static auto* queue = [] {
        auto* made = new SerialQueue("zelto.reaper");
        std::atexit([] { reaper().sync([] {}); });
        return made;
    }();
    return *queue;
}

} // namespace

// ---- what the dispatcher asks of the connection --------------------------------------------

class ClientConnection::Link final : public ClientLink {
public:
    explicit Link(ClientConnection& connection) : connection_(connection) {}

    void send(const ControlMessage& message) override { connection_.send(message); }
    std::weak_ptr<StreamOutputSink> sink() override { return connection_.weakSink(); }
    void after(SerialQueue::Duration delay, std::function<void()> work) override {
        connection_.queue_.after(delay,
                                 [weak = connection_.weak_from_this(), work = std::move(work)] {
                                     auto self = weak.lock();
                                     if (!self || self->closed_ || !self->dispatcher_)
                                         return;
                                     work();
                                 });
    }
    void end() override { connection_.teardown(); }
    void noteProbe() override { connection_.noteProbe(); }
    void setVideoUDPPort(std::uint16_t port) override { connection_.setVideoUDPPort(port); }

private:
    ClientConnection& connection_;
};

// ---- creation, destruction ------------------------------------------------------------------

std::shared_ptr<ClientConnection> ClientConnection::create(asio::ip::tcp::socket connection,
                                                           std::shared_ptr<HostServices> services,
                                                           Events events, Options options) {
    return std::shared_ptr<ClientConnection>(new ClientConnection(std::move(connection),
                                                                  std::move(services),
                                                                  std::move(events), options),
                                             &destroy);
}

std::shared_ptr<ClientConnection> ClientConnection::create(asio::ip::tcp::socket connection,
                                                           std::shared_ptr<HostServices> services,
                                                           Events events) {
    return create(std::move(connection), std::move(services), std::move(events), Options{});
}

ClientConnection::ClientConnection(asio::ip::tcp::socket connection,
                                   std::shared_ptr<HostServices> services, Events events,
                                   Options options)
    : queue_("zelto.conn", SerialQueue::Kind::pooled), services_(std::move(services)),
      events_(std::move(events)), options_(options),
      connection_(adopt(queue_.executor(), std::move(connection))), peer_(peerOf(connection_)),
      writer_(connection_, kDroppableThreshold, kMaxBacklog,
              {.hold = [this] { return std::shared_ptr<void>(shared_from_this()); },
               .written = [this] { onWritten(); },
               .failed = [this](std::error_code ec) { onWriteFailed(ec); }},
              &fileChunkBuffers(), &UnsentBudget::host()),
      video_(queue_.executor(), addressOf(peer_)), deframer_(&fileChunkBuffers()),
      authority_(std::make_unique<HostHandshakeAuthority>(*services_)), link_(std::make_unique<Link>(*this)),
      connectedAt_(Date::now()) {
    if (peer_) {
        peerHost_ = peer_->address().to_string();
        peerText_ = (peer_->address().is_v6() ? "[" + peerHost_ + "]" : peerHost_) + ":" +
                    std::to_string(peer_->port());
    }
    handshake_ = std::make_unique<ClientHandshake>(*authority_, peerText_);
    setKeepAlive();
    // Every write hands TCP whole frames: the last segment of a video frame must not wait for the
    // acknowledgement of the one before it (Nagle), which can hold a frame back by a round trip.
    std::error_code ignored;
    connection_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

ClientConnection::~ClientConnection() = default;

void ClientConnection::destroy(ClientConnection* connection) {
    // The sockets belong to the queue: they are closed there. The object itself is then deleted
    // on another thread, so that nothing is left running on its strand.
    if (!connection->queue_.isCurrent()) {
        connection->queue_.async([connection] { destroy(connection); });
        return;
    }
    connection->closeGraceTimer_.cancel();
    connection->helloDeadline_.cancel();
    connection->handshakeDeadline_.cancel();
    std::error_code ignored;
    connection->connection_.close(ignored);
    connection->video_.close();
    std::shared_ptr<ClientConnection> last(connection, [](ClientConnection* c) { delete c; });
    reaper().async([last = std::move(last)]() mutable { last.reset(); });
}

void ClientConnection::setKeepAlive() {
    if (!connection_.is_open())
        return;
    // A peer that vanishes without a word (a phone off Wi-Fi) is noticed within about a minute,
    // whether the connection is idle (keepalive probes) or has data waiting (user timeout).
    const int fd = connection_.native_handle();
    const int on = 1;
    const int idle = static_cast<int>(kKeepAliveIdle.count());
    const int interval = static_cast<int>(kKeepAliveInterval.count());
    const int probes = kKeepAliveProbes;
    const unsigned userTimeout =
        static_cast<unsigned>(std::chrono::milliseconds(kUserTimeout).count());
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    ok = ok && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
    ok = ok && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
    ok = ok && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
    ok = ok &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) == 0;
    if (!ok)
        Log::server.v("keepalive not set: " + std::string(std::strerror(errno)));
}

// ---- public entry points --------------------------------------------------------------------

void ClientConnection::start() {
    queue_.async([self = shared_from_this()] {
        if (self->closed_)
            return;
        Log::server.v("connection ready: " + self->peerText_);
        self->helloDeadline_ =
            self->queue_.after(self->options_.helloTimeout, [weak = self->weak_from_this()] {
                auto self = weak.lock();
                if (!self || self->closed_ || self->saidHello_)
                    return;
                Log::server.event("no hello in time: " + self->peerText_);
                self->abortTransport_ = true;
                self->teardown();
            });
        self->handshakeDeadline_ =
            self->queue_.after(self->options_.handshakeTimeout, [weak = self->weak_from_this()] {
                auto self = weak.lock();
                if (!self || self->closed_ || self->isAuthenticated())
                    return;
                Log::server.event("handshake not finished in time: " + self->peerText_);
                self->teardown();
            });
        self->armRead();
    });
}

void ClientConnection::evict() {
    queue_.async([self = shared_from_this()] {
        // One that authenticated while the eviction was on its way stays.
        if (self->closed_ || self->isAuthenticated())
            return;
        self->abortTransport_ = true;
        self->teardown();
    });
}

void ClientConnection::close() {
    queue_.async([self = shared_from_this()] {
        if (self->closed_ || self->closing_)
            return;
        self->sendFinalAndClose(ControlMessage::Bye{});
    });
}

ClientSummary ClientConnection::summary() {
    std::lock_guard lock(snapshotMutex_);
    return ClientSummary{publishedName_.empty() ? kConnecting : publishedName_, peerHost_,
                         connectedAt_, lastProbeAt_};
}

std::string ClientConnection::displayDescription() {
    std::string name;
    {
        std::lock_guard lock(snapshotMutex_);
        name = publishedName_;
    }
    if (!name.empty() && !peerHost_.empty())
        return name + " (" + peerHost_ + ")";
    if (!name.empty())
        return name;
    if (!peerHost_.empty())
        return peerHost_;
    return kConnecting;
}

void ClientConnection::publishName(const std::string& name) {
    std::lock_guard lock(snapshotMutex_);
    publishedName_ = name;
}

void ClientConnection::noteProbe() {
    std::lock_guard lock(snapshotMutex_);
    lastProbeAt_ = Date::now();
}

// ---- teardown -------------------------------------------------------------------------------

void ClientConnection::sendFinalAndClose(const ControlMessage& message) {
    send(message); // on the queue: handed to the write queue before the teardown
    teardown();
}

void ClientConnection::teardown() {
    if (closed_)
        return;
    closed_ = true;
    helloDeadline_.cancel();
    handshakeDeadline_.cancel();
    writer_.dropWaiters(); // nothing more will drain for them
    auto self = shared_from_this();
    if (dispatcher_) {
        Log::auth.event("client disconnected: " + Log::escape(publishedName()));
        dispatcher_->stop();
    }
    closeTransport();
    video_.close();
    // What a large backlog, or a connection that had to stop reading for one, left behind in the
    // allocator goes back to the system.
    if (writer_.peakBacklog() > kReleaseAfterBacklog)
        releaseFreeMemorySoon();
    if (events_.onClose)
        events_.onClose(self);
}

void ClientConnection::closeTransport() {
    if (abortTransport_) {
        closeSocket();
        return;
    }
    closeGraceTimer_ =
        queue_.after(kCloseGrace, [self = shared_from_this()] { self->closeSocket(); });
    finishWrites();
}

void ClientConnection::finishWrites() {
    if (!connection_.is_open())
        return;
    if (writer_.busy())
        return; // onWritten calls again once the queue is written
    std::error_code ignored;
    connection_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    if (readEnded_)
        closeSocket();
    else
        armRead(); // drain until the peer closes its side
}

void ClientConnection::closeSocket() {
    closeGraceTimer_.cancel();
    if (!connection_.is_open())
        return;
    std::error_code ignored;
    connection_.close(ignored);
}

// ---- handshake and dispatch -----------------------------------------------------------------

void ClientConnection::handleControl(const ControlMessage& message) {
    if (dispatcher_) {
        dispatcher_->handle(message);
        return;
    }
    auto step = handshake_->handle(message);
    if (const auto& device = handshake_->clientDevice())
        publishName(device->name);
    if (!saidHello_ && handshake_->state() != ClientHandshake::State::awaitingHello &&
        handshake_->state() != ClientHandshake::State::ended) {
        saidHello_ = true;
        helloDeadline_.cancel();
        if (const auto& device = handshake_->clientDevice())
            publishClaim(device->deviceID);
        if (events_.onHello)
            events_.onHello(shared_from_this());
    }
    for (const auto& reply : step.replies)
        send(reply);
    switch (step.outcome) {
    case ClientHandshake::Outcome::carryOn:
        return;
    case ClientHandshake::Outcome::close:
        teardown();
        return;
    case ClientHandshake::Outcome::closeSoon:
        closing_ = true; // the connection is doomed: nothing else it sends is acted on
        queue_.after(ClientHandshake::kLockoutCloseDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->teardown();
        });
        return;
    case ClientHandshake::Outcome::authenticated:
        becomeAuthenticated();
        return;
    }
}

void ClientConnection::becomeAuthenticated() {
    handshakeDeadline_.cancel();
    dispatcher_ = std::make_unique<ClientDispatcher>(*link_, services_);
    auto self = shared_from_this();
    if (events_.onAuthenticated)
        events_.onAuthenticated(self);
    dispatcher_->start();
}

void ClientConnection::publishClaim(const Uuid& deviceID) {
    bool paired = false;
    if (const auto devices = services_->trustStore->devicesSnapshot())
        for (const auto& device : *devices)
            paired = paired || device.deviceID == deviceID;
    std::lock_guard lock(snapshotMutex_);
    publishedClaim_ = DeviceClaim{deviceID.string(), paired};
}

std::optional<DeviceClaim> ClientConnection::deviceClaim() {
    std::lock_guard lock(snapshotMutex_);
    return publishedClaim_;
}

std::string ClientConnection::publishedName() const {
    std::lock_guard lock(snapshotMutex_);
    return publishedName_;
}

} // namespace zelto
