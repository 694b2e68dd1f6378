// The send side of one client's transport: the sends of every kind onto the one write queue
// (FrameWriter) or, for video, the UDP side channel, the counts and waits a sender reads, and the
// write queue's events. What the link drains, and the room each write is given, is LinkMeter's.
#include "host/runtime/ClientConnection.h"

#include <string>
#include <utility>
#include <vector>

#include "host/base/Log.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/Frame.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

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
        if (announced)
            writer_.announce(-size);
        return;
    }
    const auto queued = writer_.enqueue(std::move(frame), droppable, announced, more);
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

void ClientConnection::sendVideoNow(const VideoPacket& packet, bool droppable) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!isLive(state_))
        return;
    if (video_.send(packet))
        return;
    enqueueFrame(FrameWriter::framed(FrameType::video, packet.encoded()), droppable);
}

void ClientConnection::openVideoChannel(std::uint16_t port) {
    video_.close();
    if (!isLive(state_))
        return;
    video_.open(port);
}

} // namespace zelto
