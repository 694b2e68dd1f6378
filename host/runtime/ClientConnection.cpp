// The transport of one client: its life (creation, keepalive, teardown and the orderly close), the
// read loop that cuts frames and hands them to the handler, and the send side: the sends of every
// kind onto the writer (FrameWriter, whose scheduler decides whose frame goes next) or, for video,
// the UDP side channel, the counts and waits a sender reads, and the writer's events (the channels
// producers open are ConnectionChannel's). What the link drains, and the room each write is given,
// is LinkMeter's.
#include "host/runtime/ClientConnection.h"

#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/base/AdoptedSocket.h"
#include "host/base/AllocatorTuning.h"
#include "host/base/Clock.h"
#include "host/base/Log.h"
#include "host/base/PeerAddress.h"
#include "host/runtime/ConnectionChannel.h"
#include "host/runtime/ConnectionReaper.h"
#include "host/runtime/UnsentBudget.h"
#include "host/services/files/FileChunkBuffers.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/Frame.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

namespace {

// While a large payload is received straight into its frame, the read also takes up to this much
// after it, which brings the next frame's header; little enough that the next large payload is
// mostly received in place too.
constexpr std::size_t kTailAfterRoom = ReadBuffer::kInitialSize;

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

} // namespace

// ---- creation, destruction ------------------------------------------------------------------

std::shared_ptr<ClientConnection> ClientConnection::create(asio::ip::tcp::socket connection,
                                                           std::weak_ptr<FrameHandler> handler) {
    return std::shared_ptr<ClientConnection>(
        new ClientConnection(std::move(connection), std::move(handler)), &destroy);
}

ClientConnection::ClientConnection(asio::ip::tcp::socket connection,
                                   std::weak_ptr<FrameHandler> handler)
    : queue_("zelto.conn", SerialQueue::Kind::pooled), handler_(std::move(handler)),
      connection_(moveSocketTo(queue_.executor(), std::move(connection))),
      peer_(peerOf(connection_)),
      writer_(connection_, kDroppableThreshold, kMaxBacklog,
              {.hold = [this] { return std::shared_ptr<void>(shared_from_this()); },
               .written = [this] { onWritten(); },
               .failed = [this](std::error_code ec) { onWriteFailed(ec); },
               .room = [this] { return meter_.room(meteredSocket(), writer_.outstandingBytes()); },
               .window = [this] { return meter_.bulkWindow(); },
               .rate = [this] { return meter_.drainRate(); }},
              &fileChunkBuffers(), &UnsentBudget::host()),
      video_(queue_.executor(), addressOf(peer_)), deframer_(&fileChunkBuffers()) {
    if (peer_) {
        peerHost_ = peer_->address().to_string();
        peerText_ = (peer_->address().is_v6() ? "[" + peerHost_ + "]" : peerHost_) + ":" +
                    std::to_string(peer_->port());
    }
    setKeepAlive();
    // Every write hands TCP whole frames: the last segment of a video frame must not wait for the
    // acknowledgement of the one before it (Nagle), which can hold a frame back by a round trip.
    std::error_code ignored;
    connection_.set_option(asio::ip::tcp::no_delay(true), ignored);
    meter_.start(meteredSocket());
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
    connection->drainWatch_.cancel();
    std::error_code ignored;
    connection->connection_.close(ignored);
    connection->video_.close();
    std::shared_ptr<ClientConnection> last(connection, [](ClientConnection* c) { delete c; });
    connectionReaper().async([last = std::move(last)]() mutable { last.reset(); });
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

// ---- what the session asks ------------------------------------------------------------------

void ClientConnection::startReading() {
    if (isLive(state_))
        armRead();
}

void ClientConnection::liftPreAuthLimits() {
    authenticated_ = true;
}

void ClientConnection::close() {
    // On the queue (the session closing while it holds itself through the teardown) at once.
    if (queue_.isCurrent()) {
        step(ConnectionEvent::bye);
        return;
    }
    queue_.async([self = shared_from_this()] { self->step(ConnectionEvent::bye); });
}

void ClientConnection::end() {
    step(ConnectionEvent::end);
}

void ClientConnection::abort() {
    step(ConnectionEvent::abort);
}

void ClientConnection::endAfter(SerialQueue::Duration delay) {
    step(ConnectionEvent::endLater);
    queue_.after(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->step(ConnectionEvent::end);
    });
}

// ---- reading --------------------------------------------------------------------------------

void ClientConnection::armRead() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto state = state_.load();
    if (readArmed_ || state == ConnectionState::flushingToClose || !connection_.is_open())
        return;
    const bool live = isLive(state);
    readArmed_ = true;
    readRoom_ = 0;
    if (!readBuffer_.allocated() && live) {
        // Nothing is held for a connection until it has something to read.
        connection_.async_wait(asio::socket_base::wait_read,
                               [weak = weak_from_this()](std::error_code ec) {
                                   auto self = weak.lock();
                                   if (!self)
                                       return;
                                   if (ec) {
                                       self->onRead(ec, 0);
                                       return;
                                   }
                                   self->readArmed_ = false;
                                   // The peer's end (or an error) needs no buffer either.
                                   if (const auto end = self->endWithoutBytes()) {
                                       self->onRead(*end, 0);
                                       return;
                                   }
                                   self->readBuffer_.allocate();
                                   self->armRead();
                               });
        return;
    }
    readBuffer_.allocate();
    if (authenticated_ && live) {
        if (const auto room = deframer_.payloadRoom(); !room.empty()) {
            readRoom_ = room.size();
            const std::array buffers{
                asio::buffer(room.data(), room.size()),
                asio::buffer(readBuffer_.data(), std::min(readBuffer_.size(), kTailAfterRoom))};
            connection_.async_read_some(
                buffers, [weak = weak_from_this()](std::error_code ec, std::size_t n) {
                    if (auto self = weak.lock())
                        self->onRead(ec, n);
                });
            return;
        }
    }
    const std::size_t size = PreAuthLimits::readSize(authenticated_ || !live, readBuffer_.size());
    const auto buffer = asio::buffer(readBuffer_.data(), size);
    if (!live) {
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

std::optional<std::error_code> ClientConnection::endWithoutBytes() {
    char next = 0;
    const ssize_t n =
        ::recv(connection_.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == 0)
        return asio::error::eof;
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        return std::error_code(errno, asio::error::get_system_category());
    return std::nullopt;
}

void ClientConnection::onRead(std::error_code ec, std::size_t length) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    readArmed_ = false;
    // The end of the peer's stream is an ordinary close; anything else is the connection failing
    // under us (a reset, or a keepalive that found the peer gone). An error comes with no bytes.
    if (ec && isLive(state_) && ec != asio::error::eof && ec != asio::error::operation_aborted)
        Log::server.v("connection failed: " + ec.message());
    if (!isLive(state_)) {
        // Draining after the teardown: on until the peer's end.
        if (ec)
            step(ConnectionEvent::peerEnded);
        else
            armRead();
        return;
    }
    if (length > 0) {
        const std::size_t inRoom = std::min(length, std::exchange(readRoom_, 0));
        std::vector<Frame> frames;
        try {
            frames = deframer_.feed(inRoom, ByteView(readBuffer_.data(), length - inRoom));
        } catch (const FrameError& e) {
            Log::server.error("deframe error: %s", e.what());
            step(ConnectionEvent::end);
            return;
        }
        // A read into a frame's room says nothing about how large the read buffer should be.
        if (inRoom == 0)
            readBuffer_.afterRead(length, deframer_.bufferedBytes() > 0);
        handOn(frames);
        // A frame still arriving is refused as soon as its header announces too much.
        if (auto pending = deframer_.pendingHeader();
            pending && state_ == ConnectionState::open && refusedBeforeAuth(pending->length))
            return;
    }
    if (!isLive(state_))
        return;
    if (ec) {
        step(ConnectionEvent::peerEnded);
        return;
    }
    if (state_ == ConnectionState::ending)
        return;
    // Before authentication a peer sends a few small messages and then waits for an answer: a
    // crowd that said hello costs no more than a silent one while it waits.
    if (!authenticated_ && deframer_.bufferedBytes() == 0)
        readBuffer_.release();
    if (readsWaitForWrites()) {
        readsWaiting_ = true; // onWritten reads again once the queue has drained
        return;
    }
    armRead();
}

void ClientConnection::handOn(std::vector<Frame>& frames) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto handler = handler_.lock();
    if (!handler)
        return; // the session has gone: nobody acts on what the client sends
    for (auto& frame : frames) {
        // A teardown, or a final message on its way, ends the batch: nothing read after a
        // rejection may still act (a pairRequest behind it could otherwise still pair).
        if (state_ != ConnectionState::open)
            break;
        if (refusedBeforeAuth(frame.payload.size()))
            break;
        handler->handleFrame(frame);
    }
}

bool ClientConnection::readsWaitForWrites() const {
    return readHolds_.load() > 0 ||
           PreAuthLimits::readsWait(authenticated_, writer_.backpressured(),
                                    writer_.outstandingBytes());
}

void ClientConnection::readAgainIfFree() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (readsWaiting_ && state_ == ConnectionState::open && !readsWaitForWrites()) {
        readsWaiting_ = false;
        armRead();
    }
}

std::shared_ptr<void> ClientConnection::holdReading() {
    // Taken by a frame's handler, it holds the read after that frame's; the last let go reads on.
    readHolds_.fetch_add(1);
    return std::shared_ptr<void>(nullptr, [weak = weak_from_this()](void*) {
        auto self = weak.lock();
        if (self && self->readHolds_.fetch_sub(1) == 1)
            self->queue_.async([weak] {
                if (auto again = weak.lock())
                    again->readAgainIfFree();
            });
    });
}

bool ClientConnection::refusedBeforeAuth(std::size_t payloadLength) {
    if (!PreAuthLimits::refuses(authenticated_, payloadLength))
        return false;
    Log::server.error("frame of %zu bytes before authentication", payloadLength);
    step(ConnectionEvent::end);
    return true;
}

// ---- the connection's life ------------------------------------------------------------------

void ClientConnection::step(ConnectionEvent event) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto from = state_.load();
    const auto next = connectionStep(from, event);
    if (next.has(kSayBye)) {
        send(ControlMessage::Bye{}); // on the queue: onto the write queue while it takes frames
        if (state_ != from)
            return; // the bye itself ended the connection (a client too far behind)
    }
    state_ = next.to;
    // Keeps the connection through its own teardown, which may let its last owner go.
    const auto keep = next.has(kTearDown) ? shared_from_this() : nullptr;
    if (next.has(kTearDown)) {
        writer_.endDirectWrites(); // what is still queued goes; nothing jumps ahead of the close
        writer_.dropWaiters();     // nothing more will drain for them
    }
    if (next.has(kShutdownSend)) {
        writer_.endDirectWrites();
        std::error_code ignored;
        connection_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    if (next.has(kCloseSocket))
        closeSocket();
    if (next.has(kStartGrace))
        closeGraceTimer_ = queue_.after(
            kCloseGrace, [self = shared_from_this()] { self->step(ConnectionEvent::graceOver); });
    if (next.has(kFlush))
        flushIfWritten();
    if (next.has(kReadOn))
        armRead(); // drain until the peer closes its side
    if (next.has(kTearDown)) {
        video_.close();
        // What a large backlog, or a connection that had to stop reading for one, left behind in
        // the allocator goes back to the system.
        if (writer_.peakBacklog() > kReleaseAfterBacklog)
            releaseFreeMemorySoon();
        if (auto handler = handler_.lock())
            handler->transportEnded();
    }
}

void ClientConnection::flushIfWritten() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Otherwise onWritten looks again once the queue is written.
    if (connection_.is_open() && !writer_.busy())
        step(ConnectionEvent::writesDone);
}

void ClientConnection::closeSocket() {
    closeGraceTimer_.cancel();
    drainWatch_.cancel();
    if (!connection_.is_open())
        return;
    writer_.endDirectWrites();
    std::error_code ignored;
    connection_.close(ignored);
}

// ---- the send side --------------------------------------------------------------------------

std::optional<Bytes> ClientConnection::encodedControl(const ControlMessage& message) {
    Bytes frame;
    try {
        frame = ControlCoder::frame(message).encoded();
    } catch (const EncodeError&) {
        return std::nullopt; // an unencodable message is dropped without a word
    }
    if (frame.size() - kFrameHeaderSize > WireProtocol::kMaxFrameLength) {
        Log::server.error("%s of %zu bytes not sent: above the frame limit of %u bytes",
                          std::string(message.name()).c_str(), frame.size() - kFrameHeaderSize,
                          WireProtocol::kMaxFrameLength);
        return std::nullopt;
    }
    return frame;
}

void ClientConnection::send(const ControlMessage& message) {
    if (auto frame = encodedControl(message))
        rawSend(std::move(*frame), false);
}

void ClientConnection::sendFrame(FrameType type, Bytes payload, bool droppable) {
    // The payload is queued as it is, its header beside it: a 256 KiB file chunk is not copied,
    // and once written its buffer takes the next chunk read from the file.
    auto frame = FrameWriter::framed(type, std::move(payload));
    frame.recycle = type == FrameType::file;
    if (type == FrameType::file)
        meter_.noteBulk();
    if (queue_.isCurrent()) {
        enqueueFrame(std::move(frame), droppable);
        return;
    }
    // A frame that is never dropped counts from now: a sender that looks at isBackpressured
    // before this queue has run (a download reading its next chunk) must see what it has already
    // handed over, or a busy machine lets it read far ahead of the socket.
    const bool announced = !droppable;
    if (announced)
        writer_.announce(static_cast<std::int64_t>(frame.size()));
    handOver([frame = std::move(frame), droppable, announced](ClientConnection& self) mutable {
        self.enqueueFrame(std::move(frame), droppable, announced);
    });
}

void ClientConnection::sendFrames(FrameType type, std::vector<Bytes> payloads, bool droppable) {
    if (payloads.empty())
        return;
    // One hop to the queue and one write for them all: a sender that produces frames in batches
    // (audio packets, hashed file chunks) wakes the connection once per batch, not per frame.
    std::vector<FrameWriter::Outgoing> frames;
    frames.reserve(payloads.size());
    std::int64_t bytes = 0;
    for (auto& payload : payloads) {
        frames.push_back(FrameWriter::framed(type, std::move(payload)));
        frames.back().recycle = type == FrameType::file;
        bytes += static_cast<std::int64_t>(frames.back().size());
    }
    if (type == FrameType::file)
        meter_.noteBulk();
    auto enqueueAll = [](ClientConnection& self, std::vector<FrameWriter::Outgoing>& all,
                         bool droppable, bool announced) {
        for (std::size_t i = 0; i < all.size(); ++i)
            self.enqueueFrame(std::move(all[i]), droppable, announced, i + 1 < all.size());
    };
    if (queue_.isCurrent()) {
        enqueueAll(*this, frames, droppable, false);
        return;
    }
    // Frames that may be dropped (audio, made on a thread of its own at a steady pace) are
    // written from the sender's thread while the writer is idle, as it is between batches:
    // handing each batch over would wake the connection's thread for one small write.
    if (droppable && isLive(state_)) {
        const auto direct = writer_.writeNow(frames);
        if (direct != FrameWriter::Direct::refused) {
            if (direct == FrameWriter::Direct::partial)
                queue_.async([self = shared_from_this()] { self->writer_.takeHeldBack(); });
            return;
        }
    }
    // As in sendFrame: frames that are never dropped count from now.
    const bool announced = !droppable;
    if (announced)
        writer_.announce(bytes);
    handOver([frames = std::move(frames), droppable, announced,
              enqueueAll](ClientConnection& self) mutable {
        enqueueAll(self, frames, droppable, announced);
    });
}

void ClientConnection::sendVideo(VideoPacket packet, bool droppable) {
    handOver([packet = std::move(packet), droppable](ClientConnection& self) {
        self.sendVideoNow(packet, droppable);
    });
}

bool ClientConnection::isBackpressured() {
    return isLive(state_) && writer_.backpressured();
}

void ClientConnection::whenDrained(std::function<void()> resume) {
    // Registered on the queue, where the count falls: a drain between the caller's look at the
    // count and this registration is caught by the writer's look at it.
    queue_.async([weak = weak_from_this(), resume = std::move(resume)]() mutable {
        auto self = weak.lock();
        if (!self || !isLive(self->state_))
            return; // the client is gone: nobody resumes
        self->writer_.whenDrained(std::move(resume));
    });
}

std::int64_t ClientConnection::unsentBytes() {
    return isLive(state_) ? writer_.outstandingBytes() : 0;
}

std::int64_t ClientConnection::bulkWindow() {
    return meter_.bulkWindow();
}

void ClientConnection::whenUnsentAtMost(std::int64_t bytes, std::function<void()> resume) {
    queue_.async([weak = weak_from_this(), bytes, resume = std::move(resume)]() mutable {
        auto self = weak.lock();
        if (!self || !isLive(self->state_))
            return; // the client is gone: nobody resumes
        self->writer_.whenAtMost(bytes, std::move(resume));
    });
}

std::optional<StreamOutputSink::LinkStatus> ClientConnection::linkStatus() {
    // The status taken on the queue a moment ago; a fresh one is asked for, so a sender asking
    // once per frame reads one at most a frame old.
    if (!linkRefreshPending_.exchange(true))
        queue_.async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->refreshLinkStatus();
        });
    return meter_.published();
}

void ClientConnection::rawSend(Bytes frame, bool droppable) {
    // Sent from the connection's own queue (replies, handshake answers): queued at once, so
    // whatever the connection sent before a teardown is handed to TCP ahead of it.
    auto encoded = FrameWriter::encoded(std::move(frame));
    if (queue_.isCurrent()) {
        enqueueFrame(std::move(encoded), droppable);
        return;
    }
    handOver([encoded = std::move(encoded), droppable](ClientConnection& self) mutable {
        self.enqueueFrame(std::move(encoded), droppable);
    });
}

void ClientConnection::setVideoUDPPort(std::uint16_t port) {
    queue_.async([weak = weak_from_this(), port] {
        if (auto self = weak.lock())
            self->openVideoChannel(port);
    });
}

void ClientConnection::setWritesPausedForTesting(bool paused) {
    queue_.sync([this, paused] { writer_.setPaused(paused); });
}

std::int64_t ClientConnection::outstandingBytesForTesting() {
    return queue_.sync([this] { return writer_.outstandingBytes(); });
}

int ClientConnection::meteredSocket() {
    return !isLive(state_) || !connection_.is_open() ? -1 : connection_.native_handle();
}

void ClientConnection::refreshLinkStatus() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    linkRefreshPending_ = false;
    // Datagrams are never acknowledged: over the side channel the host cannot tell what the link
    // holds.
    meter_.refresh(meteredSocket(), writer_.outstandingBytes(), !video_.isOpen());
}

void ClientConnection::enqueueFrame(FrameWriter::Outgoing frame, bool droppable, bool announced,
                                    bool more) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto size = static_cast<std::int64_t>(frame.size());
    if (!isLive(state_)) {
        if (announced) {
            writer_.announce(-size);
            if (frame.lane)
                frame.lane->queued -= size;
        }
        return;
    }
    const auto queued = writer_.enqueue(std::move(frame), droppable, announced, more);
    if (queued != FrameWriter::Queued::dropped)
        watchDrain();
    if (queued != FrameWriter::Queued::tooFarBehind)
        return;
    // Whoever runs the host sees why the session ended, not only the journal.
    Log::server.alert("client %s too far behind: %lld bytes unsent (more than %lld MiB), closed",
                      peerText_.c_str(), static_cast<long long>(writer_.outstandingBytes()),
                      static_cast<long long>(kMaxBacklog >> 20));
    step(ConnectionEvent::abort);
}

void ClientConnection::onWritten() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!isLive(state_)) {
        flushIfWritten(); // the teardown waits for the queue to be written
        return;
    }
    meter_.afterWrite(meteredSocket(), writer_.outstandingBytes());
    readAgainIfFree();
}

void ClientConnection::onWriteFailed(std::error_code ec) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (isLive(state_))
        Log::server.v("send failed: " + ec.message());
    step(ConnectionEvent::writeFailed);
}

void ClientConnection::sendVideoNow(const VideoPacket& packet, bool droppable,
                                    std::shared_ptr<FrameWriter::Lane> lane) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!isLive(state_))
        return;
    if (video_.send(packet))
        return;
    auto frame = FrameWriter::framed(FrameType::video, packet.encoded());
    frame.lane = std::move(lane);
    enqueueFrame(std::move(frame), droppable);
}

void ClientConnection::watchDrain() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (drainWatched_ || !isLive(state_))
        return;
    drainWatched_ = true;
    drainWatch_ = queue_.after(kDrainWatch, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->drainWatched_ = false;
        if (!isLive(self->state_))
            return;
        self->refreshLinkStatus();
        self->writer_.recheckWaiters();
        if (self->writer_.hasWaitingWork() || self->writer_.hasRoomWaiters())
            self->watchDrain();
    });
}

std::shared_ptr<SinkChannel> ClientConnection::openChannel(SinkChannel::Kind kind) {
    return std::make_shared<ConnectionChannel>(weak_from_this(), kind);
}

void ClientConnection::openVideoChannel(std::uint16_t port) {
    video_.close();
    if (!isLive(state_))
        return;
    video_.open(port);
}

} // namespace zelto
