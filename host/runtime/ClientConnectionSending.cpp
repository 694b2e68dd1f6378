// The send side of a client connection: every send call onto the connection's queue and from there
// onto the write queue (FrameWriter) or, for video, the UDP side channel (VideoSideChannel); the
// client closed when it falls too far behind or a write fails; reads held back before
// authentication resumed as the write queue drains.
#include "host/runtime/ClientConnection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>

#include "host/base/Log.h"
#include "kit/protocol/ControlCoder.h"

namespace zelto {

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
    // The payload is queued as it is, its header beside it: a 256 KiB file chunk is not copied,
    // and once written its buffer takes the next chunk read from the file.
    auto frame = FrameWriter::framed(type, std::move(payload));
    frame.recycle = type == FrameType::file;
    if (queue_.isCurrent()) {
        enqueueFrame(std::move(frame), droppable);
        return;
    }
    queue_.async([self = shared_from_this(), frame = std::move(frame), droppable]() mutable {
        self->enqueueFrame(std::move(frame), droppable);
    });
}

void ClientConnection::sendVideo(VideoPacket packet, bool droppable) {
    queue_.async([self = shared_from_this(), packet = std::move(packet), droppable] {
        self->sendVideoNow(packet, droppable);
    });
}

bool ClientConnection::isBackpressured() {
    return !closed_.load() && writer_.backpressured();
}

void ClientConnection::whenDrained(std::function<void()> resume) {
    // Registered on the queue, where the count falls: a drain between the caller's look at the
    // count and this registration is caught by the writer's look at it.
    queue_.async([weak = weak_from_this(), resume = std::move(resume)]() mutable {
        auto self = weak.lock();
        if (!self || self->closed_)
            return; // the client is gone: nobody resumes
        self->writer_.whenDrained(std::move(resume));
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
    std::lock_guard lock(linkStatusMutex_);
    return linkStatus_;
}

void ClientConnection::rawSend(Bytes frame, bool droppable) {
    // Sent from the connection's own queue (replies, handshake answers): queued at once, so
    // whatever the connection sent before a teardown is handed to TCP ahead of it.
    auto encoded = FrameWriter::encoded(std::move(frame));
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
    queue_.sync([this, paused] { writer_.setPaused(paused); });
}

std::int64_t ClientConnection::outstandingBytesForTesting() {
    return queue_.sync([this] { return writer_.outstandingBytes(); });
}

// ---- on the queue ---------------------------------------------------------------------------

void ClientConnection::refreshLinkStatus() {
    linkRefreshPending_ = false;
    std::optional<LinkStatus> status;
    // Datagrams are never acknowledged: over the side channel the host cannot tell what the link
    // holds.
    if (!closed_ && !video_.isOpen()) {
        int inSocket = 0;
        if (::ioctl(connection_.native_handle(), SIOCOUTQ, &inSocket) != 0)
            inSocket = 0;
        const auto unsent = writer_.outstandingBytes() + std::max(inSocket, 0);
        status = LinkStatus{
            .unsentBytes = unsent,
            .deliveredBytes = std::max<std::int64_t>(queuedBytesTotal_ - unsent, 0),
            .atMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count()};
    }
    std::lock_guard lock(linkStatusMutex_);
    linkStatus_ = status;
}

void ClientConnection::enqueueFrame(FrameWriter::Outgoing frame, bool droppable) {
    if (closed_)
        return;
    const auto size = static_cast<std::int64_t>(frame.size());
    const auto queued = writer_.enqueue(std::move(frame), droppable);
    if (queued != FrameWriter::Queued::dropped)
        queuedBytesTotal_ += size;
    if (queued != FrameWriter::Queued::tooFarBehind)
        return;
    Log::server.error("client too far behind: %lld bytes unsent",
                      static_cast<long long>(writer_.outstandingBytes()));
    abortTransport_ = true;
    teardown();
}

void ClientConnection::onWritten() {
    if (closed_) {
        finishWrites(); // the teardown waits for the queue to be written
        return;
    }
    if (readsWaiting_ && !closing_ && !readsWaitForWrites()) {
        readsWaiting_ = false;
        armRead();
    }
}

void ClientConnection::onWriteFailed(std::error_code ec) {
    if (!closed_)
        Log::server.v("send failed: " + ec.message());
    abortTransport_ = true;
    teardown();
    closeSocket();
}

void ClientConnection::sendVideoNow(const VideoPacket& packet, bool droppable) {
    if (closed_)
        return;
    if (video_.send(packet))
        return;
    enqueueFrame(FrameWriter::framed(FrameType::video, packet.encoded()), droppable);
}

void ClientConnection::openVideoChannel(std::uint16_t port) {
    video_.close();
    if (closed_)
        return;
    video_.open(port);
}

} // namespace zelto
