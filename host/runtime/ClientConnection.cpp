#include "host/runtime/ClientConnection.h"

#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>

#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "host/base/Log.h"
#include "host/runtime/PairingState.h"
#include "host/base/TrustStore.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/FileChunk.h"
#include "kit/protocol/VideoUDP.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

namespace {

constexpr const char* kConnecting = "connecting…";
constexpr const char* kAccessibilityMessage =
    "Grant Accessibility to Zelto Host in System Settings > Privacy & Security";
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

// The socket on `context`; a socket of another io_context is moved over by its descriptor.
asio::ip::tcp::socket adopt(asio::io_context& context, asio::ip::tcp::socket socket) {
    if (!socket.is_open())
        return asio::ip::tcp::socket(context);
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    const auto protocol = ec ? asio::ip::tcp::v6() : local.protocol();
    const auto fd = socket.release(ec);
    if (ec)
        return asio::ip::tcp::socket(context);
    return asio::ip::tcp::socket(context, protocol, fd);
}

bool finite(float v) {
    return std::isfinite(v);
}

// A binary payload decoded, or nothing when it does not decode (such frames are dropped).
template <class T> std::optional<T> decodeOrNothing(ByteView payload) {
    try {
        return T::decode(payload);
    } catch (const ByteReader::ReadError&) {
        return std::nullopt;
    }
}

// A service completion that sends its result to the connection as message `Message`, if the
// connection still exists.
template <class Message> auto sendTo(const std::shared_ptr<ClientConnection>& target) {
    return [weak = std::weak_ptr<ClientConnection>(target)](auto value) {
        if (auto connection = weak.lock())
            connection->send(Message{std::move(value)});
    };
}

// One unlock attempt with `password`, as the userSwitchResult for `uid` that reports it.
UserSwitchResult attemptUnlock(UserSessionManager& users, std::uint32_t uid,
                               const std::string& password) {
    const bool attempted = users.attemptUnlock(password);
    UserSwitchResult result;
    result.uid = uid;
    result.status = attempted ? UserSwitchStatus::unlockAttempted : UserSwitchStatus::notPermitted;
    if (!attempted)
        result.message = std::string(kUserSwitchNotPermittedMessage);
    result.secureInputActive = users.secureInputActive();
    return result;
}

// Compile-time index of a case in the message variant.
template <class T, class Variant, std::size_t I = 0> constexpr std::size_t caseIndexOf() {
    if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Variant>>)
        return I;
    else
        return caseIndexOf<T, Variant, I + 1>();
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

// ---- creation, destruction ------------------------------------------------------------------

std::shared_ptr<ClientConnection> ClientConnection::create(asio::ip::tcp::socket connection,
                                                           std::shared_ptr<HostServices> services) {
    return std::shared_ptr<ClientConnection>(
        new ClientConnection(std::move(connection), std::move(services)), &destroy);
}

ClientConnection::ClientConnection(asio::ip::tcp::socket connection,
                                   std::shared_ptr<HostServices> services)
    : queue_("zelto.conn"), services_(std::move(services)),
      connection_(adopt(queue_.context(), std::move(connection))), readBuffer_(kReadSize),
      files_(services_->makeFileTransfer()), connectedAt_(Date::now()) {
    std::error_code ec;
    const auto remote = connection_.remote_endpoint(ec);
    if (!ec) {
        peer_ = remote;
        const auto address = unmapped(remote.address());
        peerHost_ = address.to_string();
        peerText_ = (address.is_v6() ? "[" + peerHost_ + "]" : peerHost_) + ":" +
                    std::to_string(remote.port());
    }
}

ClientConnection::~ClientConnection() = default;

void ClientConnection::destroy(ClientConnection* connection) {
    // The sockets belong to the queue's thread: they are closed there. The object itself is then
    // deleted on another thread, so that its queue's thread is joined, not left running.
    if (!connection->queue_.isCurrent()) {
        connection->queue_.async([connection] { destroy(connection); });
        return;
    }
    connection->closeGraceTimer_.cancel();
    std::error_code ignored;
    connection->connection_.close(ignored);
    if (connection->udpVideo_)
        connection->udpVideo_->close(ignored);
    std::shared_ptr<ClientConnection> last(connection, [](ClientConnection* c) { delete c; });
    reaper().async([last = std::move(last)]() mutable { last.reset(); });
}

// ---- public entry points --------------------------------------------------------------------

void ClientConnection::start() {
    queue_.async([self = shared_from_this()] {
        if (self->closed_)
            return;
        Log::server.v("connection ready: " + self->peerText_);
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
    return queue_.sync([this] {
        return ClientSummary{clientDevice_ ? clientDevice_->name : kConnecting, peerHost_,
                             connectedAt_, lastProbeAt_};
    });
}

std::string ClientConnection::displayDescription() {
    const auto name = queue_.sync([this] { return clientDevice_ ? clientDevice_->name : ""; });
    if (!name.empty() && !peerHost_.empty())
        return name + " (" + peerHost_ + ")";
    if (!name.empty())
        return name;
    if (!peerHost_.empty())
        return peerHost_;
    return kConnecting;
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

void ClientConnection::sendFrame(FrameType type, Bytes payload, bool droppable) {
    rawSend(encodeFrame(type, payload), droppable);
}

void ClientConnection::sendVideo(VideoPacket packet, bool droppable) {
    queue_.async([self = shared_from_this(), packet = std::move(packet), droppable]() mutable {
        self->sendVideoNow(std::move(packet), droppable);
    });
}

bool ClientConnection::isBackpressured() {
    return queue_.sync([this] { return !closed_ && outstandingBytes_ > kDroppableThreshold; });
}

void ClientConnection::rawSend(Bytes frame, bool droppable) {
    // Sent from the connection's own queue (replies, handshake answers): queued at once, so
    // whatever the connection sent before a teardown is handed to TCP ahead of it.
    if (queue_.isCurrent()) {
        enqueueFrame(std::move(frame), droppable);
        return;
    }
    queue_.async([self = shared_from_this(), frame = std::move(frame), droppable]() mutable {
        self->enqueueFrame(std::move(frame), droppable);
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
    return queue_.sync([this] { return outstandingBytes_; });
}

// ---- reading --------------------------------------------------------------------------------

void ClientConnection::armRead() {
    if (readArmed_ || readEnded_ || !connection_.is_open())
        return;
    readArmed_ = true;
    auto buffer = asio::buffer(readBuffer_.data(), readBuffer_.size());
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
        // failing under us.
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
        for (auto& frame : frames) {
            // A teardown, or a final message on its way, ends the batch: nothing read after a
            // rejection may still act (a pairRequest behind it could otherwise still pair).
            if (closed_ || closing_)
                break;
            handle(frame);
        }
        // A frame still arriving is refused as soon as its header announces too much.
        if (auto pending = deframer_.pendingHeader();
            pending && !closed_ && !closing_ && refusedBeforeAuth(pending->type, pending->length))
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
    try {
        switch (frame.type) {
        case FrameType::control: {
            if (refusedBeforeAuth(frame.type, frame.payload.size()))
                return;
            std::optional<ControlMessage> message;
            try {
                message = ControlCoder::decode(frame.payload);
            } catch (const DecodeError&) {
                send(errorMessage("proto.badJSON", "undecodable control message"));
                return;
            }
            if (authState_ == AuthState::authenticated)
                handleAuthenticated(*message);
            else
                handlePreAuth(*message);
            return;
        }
        case FrameType::ping:
            lastProbeAt_ = Date::now();
            rawSend(encodeFrame(FrameType::pong, frame.payload), false);
            return;
        case FrameType::input:
            if (authState_ != AuthState::authenticated)
                return;
            if (auto event = decodeOrNothing<InputEvent>(frame.payload))
                handleInput(*event);
            return;
        case FrameType::file:
            if (authState_ != AuthState::authenticated)
                return;
            if (auto chunk = decodeOrNothing<FileChunk>(frame.payload))
                files_->handleChunk(*chunk);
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

bool ClientConnection::refusedBeforeAuth(FrameType type, std::size_t payloadLength) {
    if (authState_ == AuthState::authenticated || type != FrameType::control ||
        payloadLength <= kMaxPreAuthControlPayload)
        return false;
    Log::server.error("control frame of %zu bytes before authentication", payloadLength);
    teardown();
    return true;
}

// ---- writing --------------------------------------------------------------------------------

void ClientConnection::enqueueFrame(Bytes frame, bool droppable) {
    if (closed_)
        return;
    // The test comes before the frame is counted, so the frame that carries the total past the
    // threshold is still sent.
    if (droppable && outstandingBytes_ > kDroppableThreshold)
        return;
    outstandingBytes_ += static_cast<std::int64_t>(frame.size());
    writeQueue_.push_back(std::move(frame));
    if (outstandingBytes_ > kMaxBacklog) {
        Log::server.error("client too far behind: %lld bytes unsent",
                          static_cast<long long>(outstandingBytes_));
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
    buffers.reserve(framesInFlight_);
    for (std::size_t i = 0; i < framesInFlight_; ++i)
        buffers.push_back(asio::buffer(writeQueue_[i]));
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
        abortTransport_ = true;
        teardown();
        closeSocket();
        return;
    }
    pumpWrites();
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
    enqueueFrame(encodeFrame(FrameType::video, packet.encoded()), droppable);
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
        asio::ip::udp::socket socket(queue_.context());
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
    auto self = shared_from_this();
    if (authState_ == AuthState::authenticated)
        Log::auth.event("client disconnected: " + Log::escape(deviceName()));
    for (auto& [id, session] : streams_)
        session->stop();
    streams_.clear();
    files_->abortAll();
    services_->audio->unsubscribe(weakSink(), false);
    services_->agents->removeSink(weakSink());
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

// ---- handshake ------------------------------------------------------------------------------

std::string ClientConnection::deviceName() const {
    return clientDevice_ ? clientDevice_->name : std::string();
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

DeviceInfo ClientConnection::hostDeviceInfo() {
    return hostDeviceInfo(*services_->trustStore, services_->identity.get());
}

void ClientConnection::handlePreAuth(const ControlMessage& message) {
    if (const auto* hello = message.as<ControlMessage::Hello>()) {
        helloStep(hello->payload);
    } else if (const auto* pair = message.as<ControlMessage::PairRequest>()) {
        pairStep(pair->payload);
    } else if (message.is<ControlMessage::Bye>()) {
        teardown();
    } else {
        sendFinalAndClose(errorMessage("auth.required", "not authenticated"));
    }
}

void ClientConnection::helloStep(const Hello& hello) {
    const auto version = std::to_string(hello.protocolVersion);
    const auto host = std::to_string(WireProtocol::kVersion);
    Log::auth.event("hello: device=" + Log::escape(hello.device.name) + " clientProto=v" + version +
                    " hostProto=v" + host + " authProof=" + (hello.authProof ? "true" : "false"));
    if (hello.protocolVersion != WireProtocol::kVersion) {
        Log::auth.event("REJECT: protocol mismatch (client v" + version + " != host v" + host +
                        ") — client needs a rebuild");
        sendFinalAndClose(errorMessage("proto.version", "host speaks protocol " + host));
        return;
    }
    clientDevice_ = hello.device;

    if (authState_ == AuthState::nonceSent && hello.authProof) {
        // A token proves only the device it was issued to.
        const auto device = services_->trustStore->matchesAnyToken(*hello.authProof, nonce_);
        if (device && device->deviceID == hello.device.deviceID) {
            becomeAuthenticated();
            return;
        }
    }

    ++authAttempts_;
    if (authAttempts_ >= kMaxAuthAttempts) {
        sendFinalAndClose(errorMessage("auth.tooManyAttempts", "too many hello attempts"));
        return;
    }
    nonce_ = Pairing::randomNonce();
    authState_ = AuthState::nonceSent;
    Log::auth.event("helloAck sent (authenticated:false) → client should show PIN entry");
    send(ControlMessage::HelloAck{
        HelloAck{WireProtocol::kVersion, hostDeviceInfo(), nonce_, false}});
}

void ClientConnection::pairStep(const PairRequest& request) {
    if (authState_ != AuthState::nonceSent) {
        sendFinalAndClose(errorMessage("auth.order", "hello first"));
        return;
    }
    auto& pairing = *services_->pairing;
    if (pairing.isLockedOut()) {
        Log::auth.event(
            "REJECT: pairing locked out (too many failed PIN attempts across connections)");
        send(errorMessage("auth.lockout", "too many failed PIN attempts; try again later"));
        closing_ = true; // the connection is doomed: nothing else it sends is acted on
        queue_.after(kLockoutCloseDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->teardown();
        });
        return;
    }
    const auto expected = Pairing::pinProof(pairing.pin(), nonce_);
    if (Pairing::constantTimeEquals(expected, request.pinProof)) {
        const auto token =
            services_->trustStore->addDevice(clientDevice_->deviceID, clientDevice_->name);
        send(ControlMessage::PairResponse{PairResponse{true, token}});
        pairing.regenerate();
        pairing.recordSuccess();
        becomeAuthenticated();
        Log::auth.event("paired + connected: " + Log::escape(deviceName()) + " (" + peerText_ +
                        ")");
        return;
    }
    pairing.recordFailure();
    ++authAttempts_;
    const ControlMessage refusal = ControlMessage::PairResponse{PairResponse{false, std::nullopt}};
    if (authAttempts_ >= kMaxAuthAttempts)
        sendFinalAndClose(refusal);
    else
        send(refusal);
}

void ClientConnection::becomeAuthenticated() {
    authState_ = AuthState::authenticated;
    send(
        ControlMessage::HelloAck{HelloAck{WireProtocol::kVersion, hostDeviceInfo(), nonce_, true}});
    Log::auth.event("client authenticated: " + Log::escape(deviceName()) + " (" + peerText_ + ")");
    auto self = shared_from_this();
    if (onAuthenticated)
        onAuthenticated(self);

    services_->stateProvider->buildState(sendTo<ControlMessage::HostState>(self));
    services_->network->snapshot(sendTo<ControlMessage::NetworkStatus>(self));
    services_->agents->currentList(sendTo<ControlMessage::AgentList>(self));
    send(ControlMessage::ServiceList{services_->serviceList()});
}

// ---- authenticated dispatch -----------------------------------------------------------------

StreamSession* ClientConnection::session(std::uint32_t streamID) {
    auto it = streams_.find(streamID);
    return it == streams_.end() ? nullptr : it->second.get();
}

FileBrowser& ClientConnection::browser() {
    if (!browser_)
        browser_ = services_->makeFileBrowser(files_);
    return *browser_;
}

void ClientConnection::startStream(const StartStream& request) {
    const auto id = request.streamID;
    auto existing = streams_.find(id);
    if (existing != streams_.end()) {
        // A restart under a used id is never refused.
        existing->second->stop();
    } else if (streams_.size() >= kMaxStreams) {
        send(errorMessage("stream.limit",
                          "too many concurrent streams (max " + std::to_string(kMaxStreams) + ")"));
        return;
    }
    auto created = services_->makeStreamSession(request, weakSink());
    streams_[id] = created;
    created->start();
}

void ClientConnection::handleAuthenticated(const ControlMessage& message) {
    using M = ControlMessage;
    auto self = shared_from_this();
    auto& s = *services_;

    auto visitor = [&]<class T>(const T& m) {
        if constexpr (std::is_same_v<T, M::Hello> || std::is_same_v<T, M::PairRequest>) {
            send(errorMessage("auth.order", "already authenticated"));
        } else if constexpr (std::is_same_v<T, M::EchoRequest>) {
            lastProbeAt_ = Date::now();
            send(M::EchoReply{m.payload});
        } else if constexpr (std::is_same_v<T, M::RequestHostState>) {
            s.stateProvider->buildState(sendTo<M::HostState>(self));
        } else if constexpr (std::is_same_v<T, M::RequestNetworkStatus>) {
            s.network->snapshot(sendTo<M::NetworkStatus>(self));
        } else if constexpr (std::is_same_v<T, M::StartStream>) {
            startStream(m.payload);
        } else if constexpr (std::is_same_v<T, M::StopStream>) {
            auto it = streams_.find(m.streamID);
            if (it != streams_.end()) {
                auto stopped = std::move(it->second);
                streams_.erase(it);
                stopped->stop();
            }
        } else if constexpr (std::is_same_v<T, M::UpdateStream>) {
            if (auto* session = this->session(m.payload.streamID))
                session->update(m.payload.config);
        } else if constexpr (std::is_same_v<T, M::RequestKeyframe>) {
            if (auto* session = this->session(m.streamID))
                session->requestKeyframe();
        } else if constexpr (std::is_same_v<T, M::ScreenInfo>) {
            if (auto* session = this->session(m.streamID))
                session->updateAspect(m.pointsWide, m.pointsHigh);
        } else if constexpr (std::is_same_v<T, M::FitToScreen>) {
            if (auto* session = this->session(m.streamID))
                session->setAutoFit(m.enabled);
        } else if constexpr (std::is_same_v<T, M::WindowScale>) {
            if (auto* session = this->session(m.streamID))
                session->setWindowScale(m.scale);
        } else if constexpr (std::is_same_v<T, M::AudioControl>) {
            if (m.enabled)
                s.audio->subscribe(weakSink());
            else
                s.audio->unsubscribe(weakSink(), true);
        } else if constexpr (std::is_same_v<T, M::InsertText>) {
            if (requireAccessibility())
                s.injector->insertText(m.payload);
        } else if constexpr (std::is_same_v<T, M::Clipboard>) {
            s.clipboard->apply(m.payload);
        } else if constexpr (std::is_same_v<T, M::RequestClipboard>) {
            if (auto payload = s.clipboard->currentPayload())
                send(M::Clipboard{std::move(*payload)});
        } else if constexpr (std::is_same_v<T, M::LaunchApp>) {
            s.launcher->launch(m.payload.identifier);
        } else if constexpr (std::is_same_v<T, M::RequestAgentList>) {
            s.agents->currentList(sendTo<M::AgentList>(self));
        } else if constexpr (std::is_same_v<T, M::AgentCommand>) {
            s.agents->handle(m.payload, weakSink());
        } else if constexpr (std::is_same_v<T, M::RequestServiceList>) {
            send(M::ServiceList{s.serviceList()});
        } else if constexpr (std::is_same_v<T, M::RequestAgentCatalog>) {
            send(M::AgentCatalog{s.agents->catalog()->all()});
        } else if constexpr (std::is_same_v<T, M::SaveAgentCatalogEntry>) {
            auto list = s.agents->catalog()->upsert(m.payload);
            if (s.agents->broadcastControl)
                s.agents->broadcastControl(M::AgentCatalog{std::move(list)});
        } else if constexpr (std::is_same_v<T, M::DeleteAgentCatalogEntry>) {
            auto list = s.agents->catalog()->deleteEntry(m.id);
            if (s.agents->broadcastControl)
                s.agents->broadcastControl(M::AgentCatalog{std::move(list)});
        } else if constexpr (std::is_same_v<T, M::LaunchCatalogEntry>) {
            s.agents->launchCatalogEntry(m.id);
        } else if constexpr (std::is_same_v<T, M::RequestExternalAgents>) {
            s.agents->requestExternalAgents(sendTo<M::ExternalAgentList>(self));
        } else if constexpr (std::is_same_v<T, M::AdoptExternalAgent>) {
            s.agents->adoptExternalAgent(m.id);
        } else if constexpr (std::is_same_v<T, M::AddCustomService> ||
                             std::is_same_v<T, M::RemoveCustomService>) {
            if constexpr (std::is_same_v<T, M::AddCustomService>)
                s.extras->addService(m.payload);
            else
                s.extras->removeService(m.id);
            if (s.broadcast)
                s.broadcast(M::ServiceList{s.serviceList()});
        } else if constexpr (std::is_same_v<T, M::SetGUIAgentBundles>) {
            s.agents->setGUIAgentBundles(m.payload);
            if (s.broadcast)
                s.broadcast(M::GUIAgentBundles{s.extras->guiAgentBundles()});
        } else if constexpr (std::is_same_v<T, M::RequestGUIAgentBundles>) {
            send(M::GUIAgentBundles{s.agents->extras()->guiAgentBundles()});
        } else if constexpr (std::is_same_v<T, M::FileOffer>) {
            files_->handleOffer(m.payload, weakSink());
        } else if constexpr (std::is_same_v<T, M::FileDone>) {
            files_->handleDone(m.payload, weakSink());
        } else if constexpr (std::is_same_v<T, M::RequestDirectory>) {
            browser().requestDirectory(m.path, weakSink());
        } else if constexpr (std::is_same_v<T, M::RequestFile>) {
            browser().requestFile(m.path, weakSink());
        } else if constexpr (std::is_same_v<T, M::VideoTransport>) {
            setVideoUDPPort(m.udpPort);
        } else if constexpr (std::is_same_v<T, M::SystemCommand>) {
            s.system->handle(m.payload);
        } else if constexpr (std::is_same_v<T, M::RequestUserList>) {
            handleRequestUserList();
        } else if constexpr (std::is_same_v<T, M::SwitchUser>) {
            handleSwitchUser(m.payload);
        } else if constexpr (std::is_same_v<T, M::UnlockSession>) {
            handleUnlockSession(m.password);
        } else if constexpr (std::is_same_v<T, M::VerifyCredentials>) {
            handleVerifyCredentials(m.payload);
        } else if constexpr (std::is_same_v<T, M::Bye>) {
            teardown();
        } else {
            // Every message a client may send is handled above; what is left only travels from
            // host to client and is ignored when a client sends it.
            static_assert(M::kCaseDirections[caseIndexOf<T, M::Value>()] ==
                              M::Direction::hostToClient,
                          "a client-to-host control message has no handler");
        }
    };
    std::visit(visitor, message.value);
}

bool ClientConnection::requireAccessibility() {
    const bool trusted = services_->injector->isTrusted();
    if (!trusted && !sentAccessibilityError_) {
        sentAccessibilityError_ = true;
        send(errorMessage("perm.accessibility", kAccessibilityMessage));
    }
    return trusted;
}

std::optional<Point> ClientConnection::mapPoint(const Rect& rect, float x, float y) {
    if (!(rect.width > 0 && rect.height > 0))
        return std::nullopt;
    return Point{rect.x + rect.width * static_cast<double>(x),
                 rect.y + rect.height * static_cast<double>(y)};
}

std::optional<Point> ClientConnection::mapPoint(std::uint32_t streamID, float x, float y) {
    auto* session = this->session(streamID);
    if (!session)
        return std::nullopt;
    return mapPoint(session->currentContentRect(), x, y);
}

void ClientConnection::handleInput(const InputEvent& event) {
    if (!requireAccessibility())
        return;
    auto& injector = *services_->injector;
    if (const auto* e = event.as<InputEvent::Pointer>()) {
        // Non-finite values never reach a conversion to integers.
        if (!finite(e->x) || !finite(e->y))
            return;
        const auto at = mapPoint(e->streamID, e->x, e->y);
        if (!at)
            return;
        lastInputStreamID_ = e->streamID;
        if (e->phase == PointerPhase::down)
            if (auto* session = this->session(e->streamID))
                session->raiseForInput();
        injector.pointer(e->phase, e->button, *at, e->clickCount, e->pressure, e->modifiers);
    } else if (const auto* e = event.as<InputEvent::Scroll>()) {
        if (!finite(e->x) || !finite(e->y) || !finite(e->deltaX) || !finite(e->deltaY))
            return;
        const auto at = mapPoint(e->streamID, e->x, e->y);
        if (!at)
            return;
        lastInputStreamID_ = e->streamID;
        if (auto* session = this->session(e->streamID))
            session->raiseForInput();
        injector.scroll(*at, e->deltaX, e->deltaY, e->precise, e->momentumPhase, e->modifiers);
    } else if (const auto* e = event.as<InputEvent::Magnify>()) {
        if (!finite(e->x) || !finite(e->y))
            return;
        const auto at = mapPoint(e->streamID, e->x, e->y);
        if (!at)
            return;
        lastInputStreamID_ = e->streamID;
        if (auto* session = this->session(e->streamID))
            session->raiseForInput();
        injector.magnify(*at, e->magnification, e->phase);
    } else if (const auto* e = event.as<InputEvent::Key>()) {
        if (e->down && lastInputStreamID_)
            if (auto* session = this->session(*lastInputStreamID_))
                session->raiseForInput();
        injector.key(e->keyCode, e->down, e->modifiers);
    }
}

// ---- user accounts --------------------------------------------------------------------------

SerialQueue& ClientConnection::userWork() {
    if (!userWork_)
        userWork_ = std::make_unique<SerialQueue>("zelto.conn.users");
    return *userWork_;
}

void ClientConnection::handleRequestUserList() {
    userWork().async([weak = weak_from_this(), services = services_] {
        auto accounts = services->buildUserAccounts();
        if (auto self = weak.lock())
            self->send(ControlMessage::UserList{std::move(accounts)});
    });
}

void ClientConnection::handleSwitchUser(const SwitchUserRequest& request) {
    auto& users = *services_->users;
    const auto uid = request.uid;
    const auto outcome = users.switchToUser(uid);
    UserSwitchResult result;
    result.uid = uid;
    switch (outcome.kind) {
    case UserSessionManager::SwitchOutcome::Kind::switched:
        result.status = UserSwitchStatus::switched;
        break;
    case UserSessionManager::SwitchOutcome::Kind::unavailable:
        result.status = UserSwitchStatus::unavailable;
        result.message = std::string(kUserSwitchUnavailableMessage);
        break;
    case UserSessionManager::SwitchOutcome::Kind::failed:
        result.status = UserSwitchStatus::failed;
        result.message = outcome.message;
        break;
    }
    result.secureInputActive = users.secureInputActive();
    send(ControlMessage::UserSwitchResult{result});

    if (outcome.kind != UserSessionManager::SwitchOutcome::Kind::switched ||
        !request.unlockPassword || request.unlockPassword->empty())
        return;
    // The unlock waits for the switch to settle, then runs with this connection's other
    // password checks, one at a time.
    queue_.after(kUnlockAfterSwitchDelay,
                 [weak = weak_from_this(), uid, password = *request.unlockPassword] {
                     auto self = weak.lock();
                     if (!self || self->closed_)
                         return;
                     self->userWork().async([weak, uid, password, services = self->services_] {
                         auto result = attemptUnlock(*services->users, uid, password);
                         if (auto c = weak.lock())
                             c->send(ControlMessage::UserSwitchResult{std::move(result)});
                     });
                 });
}

void ClientConnection::handleUnlockSession(const std::string& password) {
    userWork().async([weak = weak_from_this(), services = services_, password] {
        // The answer names the user the host runs as, whatever account the console shows.
        auto result =
            attemptUnlock(*services->users, static_cast<std::uint32_t>(::getuid()), password);
        if (auto self = weak.lock())
            self->send(ControlMessage::UserSwitchResult{std::move(result)});
    });
}

void ClientConnection::handleVerifyCredentials(const CredentialCheck& check) {
    userWork().async([weak = weak_from_this(), services = services_, check] {
        const bool valid = services->users->verifyCredentials(check.username, check.password);
        if (auto self = weak.lock())
            self->send(
                ControlMessage::CredentialResult{CredentialCheckResult{check.username, valid}});
    });
}

} // namespace zelto
