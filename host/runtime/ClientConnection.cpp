#include "host/runtime/ClientConnection.h"

#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "host/base/Log.h"
#include "host/base/TrustStore.h"
#include "host/runtime/PairingState.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/FileChunk.h"
#include "kit/protocol/VideoUDP.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

namespace {

constexpr const char* kConnecting = "connecting…";
// Frames gathered into one socket write.
constexpr std::size_t kMaxFramesPerWrite = 64;

ControlMessage errorMessage(std::string code, std::string message) {
    return ControlMessage::Error{WireError(std::move(code), std::move(message))};
}

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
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

// A binary payload decoded, or nothing when it does not decode (such frames are dropped).
template <class T> std::optional<T> decodeOrNothing(ByteView payload) {
    try {
        return T::decode(payload);
    } catch (const ByteReader::ReadError&) {
        return std::nullopt;
    }
}

// A file frame's payload as a chunk, its data taken over in place (the header moved out of the
// way, not the data copied into a new buffer); nothing when it is shorter than its header.
std::optional<FileChunk> takeFileChunk(Bytes payload) {
    if (payload.size() < FileChunk::kHeaderSize)
        return std::nullopt;
    auto chunk = decodeOrNothing<FileChunk>(ByteView(payload.data(), FileChunk::kHeaderSize));
    if (!chunk)
        return std::nullopt;
    payload.erase(payload.begin(), payload.begin() + FileChunk::kHeaderSize);
    chunk->data = std::move(payload);
    return chunk;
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

// ---- what the handshake asks of the host ----------------------------------------------------

class ClientConnection::Authority final : public HandshakeAuthority {
public:
    explicit Authority(HostServices& services) : services_(services) {}

    std::optional<TrustedDevice> deviceForTokenProof(ByteView proof, ByteView nonce) override {
        return services_.trustStore->matchesAnyToken(proof, nonce);
    }
    PinAttempt attemptPIN(ByteView proof, ByteView nonce) override {
        switch (services_.pairing->attemptPIN(proof, nonce)) {
        case PairingState::Attempt::lockedOut:
            return PinAttempt::lockedOut;
        case PairingState::Attempt::accepted:
            return PinAttempt::accepted;
        case PairingState::Attempt::rejected:
            break;
        }
        return PinAttempt::rejected;
    }
    Bytes trustDevice(const DeviceInfo& device) override {
        auto token = services_.trustStore->addDevice(device.deviceID, device.name);
        // A PIN pairs one device: the next pairing needs a fresh one.
        services_.pairing->regenerate();
        return token;
    }
    DeviceInfo hostDevice() override {
        return hostDeviceInfo(*services_.trustStore, services_.identity.get());
    }
    Bytes newNonce() override { return Pairing::randomNonce(); }

private:
    HostServices& services_;
};

// ---- creation, destruction ------------------------------------------------------------------

std::shared_ptr<ClientConnection> ClientConnection::create(asio::ip::tcp::socket connection,
                                                           std::shared_ptr<HostServices> services,
                                                           Options options) {
    return std::shared_ptr<ClientConnection>(
        new ClientConnection(std::move(connection), std::move(services), options), &destroy);
}

std::shared_ptr<ClientConnection> ClientConnection::create(asio::ip::tcp::socket connection,
                                                           std::shared_ptr<HostServices> services) {
    return create(std::move(connection), std::move(services), Options{});
}

ClientConnection::ClientConnection(asio::ip::tcp::socket connection,
                                   std::shared_ptr<HostServices> services, Options options)
    : queue_("zelto.conn", SerialQueue::Kind::pooled), services_(std::move(services)),
      options_(options), connection_(adopt(queue_.executor(), std::move(connection))),
      authority_(std::make_unique<Authority>(*services_)), connectedAt_(Date::now()) {
    std::error_code ec;
    const auto remote = connection_.remote_endpoint(ec);
    if (!ec) {
        peer_ = remote;
        const auto address = unmapped(remote.address());
        peerHost_ = address.to_string();
        peerText_ = (address.is_v6() ? "[" + peerHost_ + "]" : peerHost_) + ":" +
                    std::to_string(remote.port());
    }
    handshake_ = std::make_unique<ClientHandshake>(*authority_, peerText_);
    setKeepAlive();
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
    connection->handshakeDeadline_.cancel();
    std::error_code ignored;
    connection->connection_.close(ignored);
    if (connection->udpVideo_)
        connection->udpVideo_->close(ignored);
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

void ClientConnection::send(const ControlMessage& message) {
    Bytes frame;
    try {
        frame = ControlCoder::frame(message).encoded();
    } catch (const EncodeError&) {
        return; // an unencodable message is dropped without a word
    }
    rawSend(std::move(frame), false);
}

ClientConnection::Outgoing ClientConnection::framed(FrameType type, Bytes payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        std::abort(); // not representable in the header; no caller may pass it
    const auto n = static_cast<std::uint32_t>(payload.size());
    Outgoing out;
    out.header = {wireByte(type), static_cast<std::uint8_t>(n >> 24),
                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n)};
    out.headerSize = kFrameHeaderSize;
    out.body = std::move(payload);
    return out;
}

void ClientConnection::sendFrame(FrameType type, Bytes payload, bool droppable) {
    // The payload is queued as it is, its header beside it: a 256 KiB file chunk is not copied.
    auto frame = framed(type, std::move(payload));
    if (queue_.isCurrent()) {
        enqueueFrame(std::move(frame), droppable);
        return;
    }
    queue_.async([self = shared_from_this(), frame = std::move(frame), droppable]() mutable {
        self->enqueueFrame(std::move(frame), droppable);
    });
}

void ClientConnection::sendVideo(VideoPacket packet, bool droppable) {
    queue_.async([self = shared_from_this(), packet = std::move(packet), droppable]() mutable {
        self->sendVideoNow(std::move(packet), droppable);
    });
}

bool ClientConnection::isBackpressured() {
    return !closed_.load() && outstandingBytes_.load() > kDroppableThreshold;
}

void ClientConnection::whenDrained(std::function<void()> resume) {
    // Registered on the queue, where the count falls: a drain between the caller's look at the
    // count and this registration is caught by the look below.
    queue_.async([weak = weak_from_this(), resume = std::move(resume)]() mutable {
        auto self = weak.lock();
        if (!self || self->closed_)
            return; // the client is gone: nobody resumes
        self->drainWaiters_.push_back(std::move(resume));
        self->notifyDrained();
    });
}

void ClientConnection::notifyDrained() {
    if (drainWaiters_.empty() || outstandingBytes_.load() > kDroppableThreshold)
        return;
    auto waiters = std::move(drainWaiters_);
    drainWaiters_.clear();
    for (auto& resume : waiters)
        resume();
}

void ClientConnection::rawSend(Bytes frame, bool droppable) {
    // Sent from the connection's own queue (replies, handshake answers): queued at once, so
    // whatever the connection sent before a teardown is handed to TCP ahead of it.
    Outgoing encoded;
    encoded.body = std::move(frame);
    if (queue_.isCurrent()) {
        enqueueFrame(std::move(encoded), droppable);
        return;
    }
    queue_.async([self = shared_from_this(), encoded = std::move(encoded), droppable]() mutable {
        self->enqueueFrame(std::move(encoded), droppable);
    });
}

void ClientConnection::setVideoUDPPort(std::uint16_t port) {
    queue_.async([weak = weak_from_this(), port] {
        if (auto self = weak.lock())
            self->openVideoChannel(port);
    });
}

void ClientConnection::setWritesPausedForTesting(bool paused) {
    queue_.sync([this, paused] {
        writesPaused_ = paused;
        pumpWrites();
    });
}

std::int64_t ClientConnection::outstandingBytesForTesting() {
    return queue_.sync([this] { return outstandingBytes_.load(); });
}

// ---- reading --------------------------------------------------------------------------------

void ClientConnection::armRead() {
    if (readArmed_ || readEnded_ || !connection_.is_open())
        return;
    readArmed_ = true;
    const auto buffer = asio::buffer(readBuffer_.data(), readBuffer_.size());
    if (closed_) {
        // Draining after the teardown: reading on until the peer closes lets the last frames
        // reach it (closing with unread input would reset the connection). Bounded by the
        // close grace timer, which holds the connection as this read does.
        connection_.async_read_some(buffer,
                                    [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                        self->onRead(ec, n);
                                    });
        return;
    }
    connection_.async_read_some(buffer,
                                [weak = weak_from_this()](std::error_code ec, std::size_t n) {
                                    if (auto self = weak.lock())
                                        self->onRead(ec, n);
                                });
}

void ClientConnection::onRead(std::error_code ec, std::size_t length) {
    readArmed_ = false;
    if (ec) {
        readEnded_ = true;
        // The end of the peer's stream is an ordinary close; anything else is the connection
        // failing under us (a reset, or a keepalive that found the peer gone).
        if (!closed_ && ec != asio::error::eof && ec != asio::error::operation_aborted)
            Log::server.v("connection failed: " + ec.message());
    }
    if (closed_) {
        if (!readEnded_)
            armRead();
        else if (!writing_ && writeQueue_.empty())
            closeSocket();
        // Otherwise the frames queued before the teardown go out first: finishWrites closes.
        return;
    }
    if (length > 0) {
        std::vector<Frame> frames;
        try {
            frames = deframer_.feed(ByteView(readBuffer_.data(), length));
        } catch (const FrameError& e) {
            Log::server.error("deframe error: %s", e.what());
            teardown();
            return;
        }
        readBuffer_.afterRead(length, deframer_.bufferedBytes() > 0);
        for (auto& frame : frames) {
            // A teardown, or a final message on its way, ends the batch: nothing read after a
            // rejection may still act (a pairRequest behind it could otherwise still pair).
            if (closed_ || closing_)
                break;
            handle(frame);
        }
        // A frame still arriving is refused as soon as its header announces too much.
        if (auto pending = deframer_.pendingHeader();
            pending && !closed_ && !closing_ && refusedBeforeAuth(pending->length))
            return;
    }
    if (closed_)
        return;
    if (readEnded_) {
        teardown();
        return;
    }
    if (!closing_)
        armRead();
}

void ClientConnection::handle(Frame& frame) {
    if (refusedBeforeAuth(frame.payload.size()))
        return;
    try {
        switch (frame.type) {
        case FrameType::control: {
            std::optional<ControlMessage> message;
            try {
                message = ControlCoder::decode(frame.payload);
            } catch (const DecodeError&) {
                send(errorMessage("proto.badJSON", "undecodable control message"));
                return;
            }
            handleControl(*message);
            return;
        }
        case FrameType::ping:
            noteProbe();
            sendFrame(FrameType::pong, std::move(frame.payload), false);
            return;
        case FrameType::input:
            if (!isAuthenticated())
                return;
            if (auto event = decodeOrNothing<InputEvent>(frame.payload))
                dispatcher_->handleInput(*event);
            return;
        case FrameType::file:
            if (!isAuthenticated())
                return;
            if (auto chunk = takeFileChunk(std::move(frame.payload)))
                dispatcher_->handleFileChunk(std::move(*chunk));
            return;
        case FrameType::pong:
        case FrameType::video:
        case FrameType::audio:
        case FrameType::terminal:
            return; // these travel host to client
        }
    } catch (const std::exception& e) {
        // A failing service must not stop this client's read loop. The failure's text may quote
        // what the client sent, so it is escaped.
        Log::server.error("handling a %s frame failed: %s",
                          std::string(frameTypeName(frame.type)).c_str(),
                          Log::escape(e.what()).c_str());
    }
}

bool ClientConnection::refusedBeforeAuth(std::size_t payloadLength) {
    if (isAuthenticated() || payloadLength <= kMaxPreAuthPayload)
        return false;
    Log::server.error("frame of %zu bytes before authentication", payloadLength);
    teardown();
    return true;
}

// ---- writing --------------------------------------------------------------------------------

void ClientConnection::enqueueFrame(Outgoing frame, bool droppable) {
    if (closed_)
        return;
    // The test comes before the frame is counted, so the frame that carries the total past the
    // threshold is still sent.
    if (droppable && outstandingBytes_.load() > kDroppableThreshold)
        return;
    const auto total = outstandingBytes_ += static_cast<std::int64_t>(frame.size());
    writeQueue_.push_back(std::move(frame));
    if (total > kMaxBacklog) {
        Log::server.error("client too far behind: %lld bytes unsent",
                          static_cast<long long>(total));
        abortTransport_ = true;
        teardown();
        return;
    }
    pumpWrites();
}

void ClientConnection::pumpWrites() {
    if (writing_ || writesPaused_ || writeQueue_.empty() || !connection_.is_open())
        return;
    std::vector<asio::const_buffer> buffers;
    framesInFlight_ = std::min(writeQueue_.size(), kMaxFramesPerWrite);
    buffers.reserve(2 * framesInFlight_);
    for (std::size_t i = 0; i < framesInFlight_; ++i) {
        const auto& frame = writeQueue_[i];
        if (frame.headerSize > 0)
            buffers.push_back(asio::buffer(frame.header.data(), frame.headerSize));
        buffers.push_back(asio::buffer(frame.body));
    }
    writing_ = true;
    asio::async_write(
        connection_, buffers,
        [self = shared_from_this()](std::error_code ec, std::size_t) { self->onWritten(ec); });
}

void ClientConnection::onWritten(std::error_code ec) {
    writing_ = false;
    for (std::size_t i = 0; i < framesInFlight_ && !writeQueue_.empty(); ++i) {
        outstandingBytes_ -= static_cast<std::int64_t>(writeQueue_.front().size());
        writeQueue_.pop_front();
    }
    framesInFlight_ = 0;
    if (ec) {
        if (!closed_)
            Log::server.v("send failed: " + ec.message());
        writeQueue_.clear();
        outstandingBytes_ = 0;
        abortTransport_ = true;
        teardown();
        closeSocket();
        return;
    }
    pumpWrites();
    notifyDrained();
    if (closed_)
        finishWrites(); // the teardown waits for the queue to be written
}

void ClientConnection::sendVideoNow(VideoPacket packet, bool droppable) {
    if (closed_)
        return;
    if (udpVideo_ && !packet.flags.contains(VideoPacketFlags::codecConfig)) {
        ++udpFrameCounter_; // wraps to 0 after 4,294,967,295; the first UDP frame is 1
        const auto datagrams = VideoUDP::fragments(packet.streamID, udpFrameCounter_, packet.flags,
                                                   packet.ptsMicros, packet.data);
        for (const auto& datagram : datagrams) {
            std::error_code ignored; // nothing checks that the client receives them
            udpVideo_->send(asio::buffer(datagram), 0, ignored);
        }
        return;
    }
    enqueueFrame(framed(FrameType::video, packet.encoded()), droppable);
}

void ClientConnection::closeVideoChannel() {
    if (!udpVideo_)
        return;
    std::error_code ignored;
    udpVideo_->close(ignored);
    udpVideo_.reset();
}

void ClientConnection::openVideoChannel(std::uint16_t port) {
    closeVideoChannel();
    if (closed_)
        return;
    if (port != 0 && peer_) {
        const auto address = unmapped(peer_->address());
        const asio::ip::udp::endpoint target(address, port);
        asio::ip::udp::socket socket(queue_.executor());
        std::error_code ec;
        socket.open(target.protocol(), ec);
        if (!ec)
            socket.non_blocking(true, ec); // a full send buffer drops a datagram, never waits
        if (!ec)
            socket.connect(target, ec);
        if (!ec) {
            udpVideo_.emplace(std::move(socket));
            Log::stream.v("video: UDP side channel -> " + peerHost_ + ":" + std::to_string(port));
            return;
        }
    }
    Log::stream.v("video: using TCP transport");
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
    handshakeDeadline_.cancel();
    drainWaiters_.clear(); // nothing more will drain for them
    auto self = shared_from_this();
    if (dispatcher_) {
        Log::auth.event("client disconnected: " + Log::escape(publishedName()));
        dispatcher_->stop();
    }
    closeTransport();
    closeVideoChannel();
    if (onClose)
        onClose(self);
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
    if (writing_ || !writeQueue_.empty())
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
    dispatcher_ = std::make_unique<ClientDispatcher>(*this, services_);
    auto self = shared_from_this();
    if (onAuthenticated)
        onAuthenticated(self);
    dispatcher_->start();
}

std::string ClientConnection::publishedName() const {
    std::lock_guard lock(snapshotMutex_);
    return publishedName_;
}

Uuid ClientConnection::hostID(TrustStore& trustStore) {
    if (auto id = trustStore.settings().hostDeviceID)
        return *id;
    Uuid result;
    trustStore.updateSettings([&](HostSettings& settings) {
        if (!settings.hostDeviceID)
            settings.hostDeviceID = Uuid::random();
        result = *settings.hostDeviceID;
    });
    return result;
}

DeviceInfo ClientConnection::hostDeviceInfo(TrustStore& trustStore, const HostIdentity* identity) {
    DeviceInfo info;
    info.name = identity ? identity->computerName() : "";
    if (info.name.empty())
        info.name = kFallbackHostName;
    info.model = identity ? identity->hardwareModel() : "";
    if (info.model.empty())
        info.model = kFallbackHostName;
    info.osVersion = identity ? identity->osVersion() : "";
    info.deviceID = hostID(trustStore);
    return info;
}

std::optional<Point> ClientConnection::mapPoint(const Rect& rect, float x, float y) {
    return ClientDispatcher::mapPoint(rect, x, y);
}

} // namespace zelto
