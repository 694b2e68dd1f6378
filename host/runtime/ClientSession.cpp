// A client's session: its deadlines, the handshake, then the dispatcher, and the summary it
// publishes; every frame its transport reads is decided here.
#include "host/runtime/ClientSession.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "host/base/Log.h"
#include "host/base/TrustStore.h"
#include "host/runtime/ClientConnection.h"
#include "host/runtime/ClientDispatcher.h"
#include "host/runtime/ConnectionReaper.h"
#include "host/runtime/HostHandshakeAuthority.h"
#include "host/runtime/HostServices.h"
#include "host/runtime/PreAuthLimits.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/FileChunk.h"
#include "kit/protocol/InputEvent.h"

namespace zelto {

namespace {

constexpr const char* kConnectingName = "connecting…";

// A binary payload decoded, or nothing when it does not decode (such frames are dropped).
template <class T> std::optional<T> decodedPayload(ByteView payload) {
    try {
        return T::decode(payload);
    } catch (const ByteReader::ReadError&) {
        return std::nullopt;
    }
}

// A file frame's payload as a chunk, taken over whole (its data stays where it arrived);
// nothing when it is shorter than its header.
std::optional<ReceivedFileChunk> fileChunkOf(Bytes payload) {
    try {
        return ReceivedFileChunk::take(std::move(payload));
    } catch (const ByteReader::ReadError&) {
        return std::nullopt;
    }
}

} // namespace

// ---- creation, destruction ------------------------------------------------------------------

std::shared_ptr<ClientSession> ClientSession::create(asio::ip::tcp::socket connection,
                                                     std::shared_ptr<HostServices> services,
                                                     Events events, Options options) {
    // The socket is taken only when the maker runs, once.
    auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(connection));
    return create(
        [socket](std::weak_ptr<FrameHandler> handler) -> std::shared_ptr<ClientTransport> {
            return ClientConnection::create(std::move(*socket), std::move(handler));
        },
        std::move(services), std::move(events), options);
}

std::shared_ptr<ClientSession> ClientSession::create(asio::ip::tcp::socket connection,
                                                     std::shared_ptr<HostServices> services,
                                                     Events events) {
    return create(std::move(connection), std::move(services), std::move(events), Options{});
}

std::shared_ptr<ClientSession> ClientSession::create(const TransportMaker& makeTransport,
                                                     std::shared_ptr<HostServices> services,
                                                     Events events, Options options) {
    // Deleted off the transport's queue and off the caller's (the server's queue, where its last
    // owner usually lets go): the dispatcher's parts may wait on service queues as they go.
    std::shared_ptr<ClientSession> session(
        new ClientSession(std::move(services), std::move(events), options),
        [](ClientSession* made) { connectionReaper().async([made] { delete made; }); });
    session->transport_ = makeTransport(session);
    return session;
}

ClientSession::ClientSession(std::shared_ptr<HostServices> services, Events events, Options options)
    : services_(std::move(services)), events_(std::move(events)), options_(options),
      connectedAt_(Date::now()) {}

ClientSession::~ClientSession() {
    helloDeadline_.cancel();
    handshakeDeadline_.cancel();
}

// ---- public entry points --------------------------------------------------------------------

void ClientSession::start() {
    transport_->queue().async([self = shared_from_this()] {
        if (self->ended_)
            return;
        Log::server.v("connection ready: " + self->transport_->peerText());
        self->armDeadlines();
        self->transport_->startReading();
    });
}

void ClientSession::armDeadlines() {
    // A connection that has said nothing holds one timer: the handshake's own starts with the
    // hello, counted from the start all the same.
    startedAt_ = std::chrono::steady_clock::now();
    helloDeadline_ = transport_->queue().after(options_.helloTimeout, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->ended_ || self->saidHello_)
            return;
        Log::server.trace("no hello in time: " + self->transport_->peerText());
        self->transport_->abort();
    });
}

void ClientSession::armHandshakeDeadline() {
    const auto left = options_.handshakeTimeout - (std::chrono::steady_clock::now() - startedAt_);
    handshakeDeadline_ = transport_->queue().after(
        std::max(left, SerialQueue::Duration::zero()), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->ended_ || self->isAuthenticated())
                return;
            Log::server.event("handshake not finished in time: " + self->transport_->peerText());
            self->transport_->end();
        });
}

void ClientSession::close() {
    // Through the transport's queue holding the session: its end reaches the session, which stops
    // what the client had running, even when its owner lets go of it meanwhile.
    transport_->queue().async([self = shared_from_this()] { self->transport_->close(); });
}

void ClientSession::evict() {
    transport_->queue().async([self = shared_from_this()] {
        // One that authenticated while the eviction was on its way stays.
        if (self->ended_ || self->isAuthenticated())
            return;
        self->transport_->abort();
    });
}

// ---- the published summary ------------------------------------------------------------------

ClientSummary ClientSession::summary() {
    LockGuard lock(snapshotMutex_);
    return ClientSummary{publishedName_.empty() ? kConnectingName : publishedName_, peerHost(),
                         connectedAt_, lastProbeAt_};
}

std::string ClientSession::displayDescription() {
    auto name = publishedName();
    const auto& host = peerHost();
    if (!name.empty() && !host.empty())
        return name + " (" + host + ")";
    if (!name.empty())
        return name;
    if (!host.empty())
        return host;
    return kConnectingName;
}

std::optional<ProvenDevice> ClientSession::provenDevice() {
    LockGuard lock(snapshotMutex_);
    return publishedDevice_;
}

void ClientSession::publishName(const std::string& name) {
    LockGuard lock(snapshotMutex_);
    publishedName_ = name;
}

std::string ClientSession::publishedName() const {
    LockGuard lock(snapshotMutex_);
    return publishedName_;
}

// ---- frames ---------------------------------------------------------------------------------

void ClientSession::handleFrame(Frame& frame) {
    if (!PreAuthLimits::actsOn(isAuthenticated(), frame.type))
        return;
    try {
        switch (frame.type) {
        case FrameType::control: {
            std::optional<ControlMessage> message;
            try {
                message = ControlCoder::decode(frame.payload);
            } catch (const DecodeError&) {
                if (!isAuthenticated())
                    faulted_.store(true, std::memory_order_relaxed);
                send(ControlMessage::error("proto.badJSON", "undecodable control message"));
                return;
            }
            handleControl(*message);
            return;
        }
        case FrameType::ping:
            noteProbe();
            transport_->sendFrame(FrameType::pong, std::move(frame.payload), false);
            return;
        case FrameType::input:
            if (auto event = decodedPayload<InputEvent>(frame.payload))
                dispatcher_->handleInput(*event);
            return;
        case FrameType::file:
            if (auto chunk = fileChunkOf(std::move(frame.payload)))
                dispatcher_->handleFileChunk(std::move(*chunk));
            return;
        case FrameType::pong:
        case FrameType::video:
        case FrameType::audio:
        case FrameType::terminal:
            return; // never acted on (PreAuthLimits::actsOn)
        }
    } catch (const std::exception& e) {
        // A failing service must not stop this client's read loop. The failure's text may quote
        // what the client sent, so it is escaped.
        Log::server.error("handling a %s frame failed: %s",
                          std::string(frameTypeName(frame.type)).c_str(),
                          Log::escape(e.what()).c_str());
    }
}

void ClientSession::handleControl(const ControlMessage& message) {
    if (dispatcher_) {
        dispatcher_->handle(message);
        return;
    }
    if (!handshake_) {
        // Made with the first message: a connection that has said nothing holds none of it.
        authority_ = std::make_unique<HostHandshakeAuthority>(*services_);
        handshake_ = std::make_unique<ClientHandshake>(*authority_, transport_->peerText(),
                                                       transport_->peerHost());
    }
    auto step = handshake_->handle(message);
    if (const auto& device = handshake_->clientDevice())
        publishName(device->name);
    if (!saidHello_ && handshake_->state() != ClientHandshake::State::awaitingHello &&
        handshake_->state() != ClientHandshake::State::ended) {
        saidHello_ = true;
        helloDeadline_.cancel();
        armHandshakeDeadline();
        if (events_.onHello)
            events_.onHello(shared_from_this());
    }
    if (step.fault)
        faulted_.store(true, std::memory_order_relaxed);
    for (const auto& reply : step.replies)
        send(reply);
    switch (step.outcome) {
    case ClientHandshake::Outcome::carryOn:
        return;
    case ClientHandshake::Outcome::close:
        transport_->end();
        return;
    case ClientHandshake::Outcome::closeSoon:
        // The connection is doomed: nothing else it sends is acted on.
        transport_->endAfter(ClientHandshake::kLockoutCloseDelay);
        return;
    case ClientHandshake::Outcome::authenticated:
        becomeAuthenticated();
        return;
    }
}

void ClientSession::becomeAuthenticated() {
    handshakeDeadline_.cancel();
    {
        LockGuard lock(snapshotMutex_);
        publishedDevice_ = handshake_->provenDevice();
    }
    transport_->liftPreAuthLimits();
    dispatcher_ = std::make_unique<ClientDispatcher>(*this, services_);
    auto self = shared_from_this();
    if (events_.onAuthenticated)
        events_.onAuthenticated(self);
    dispatcher_->start();
}

void ClientSession::transportEnded() {
    ended_ = true;
    helloDeadline_.cancel();
    handshakeDeadline_.cancel();
    auto self = shared_from_this();
    if (dispatcher_) {
        Log::auth.event("client disconnected: " + Log::escape(publishedName()));
        dispatcher_->stop();
    }
    if (events_.onClose)
        events_.onClose(self);
}

// ---- what the dispatcher asks of the client -------------------------------------------------

void ClientSession::send(const ControlMessage& message) {
    transport_->send(message);
}

void ClientSession::rawSend(Bytes frame) {
    transport_->rawSend(std::move(frame), false);
}

std::weak_ptr<StreamOutputSink> ClientSession::sink() {
    return transport_;
}

void ClientSession::after(SerialQueue::Duration delay, std::function<void()> work) {
    transport_->queue().after(delay, [weak = weak_from_this(), work = std::move(work)] {
        auto self = weak.lock();
        if (!self || self->ended_ || !self->dispatcher_)
            return;
        work();
    });
}

void ClientSession::end() {
    transport_->end();
}

void ClientSession::noteProbe() {
    LockGuard lock(snapshotMutex_);
    lastProbeAt_ = Date::now();
}

void ClientSession::setVideoUDPPort(std::uint16_t port) {
    transport_->setVideoUDPPort(port);
}

} // namespace zelto
