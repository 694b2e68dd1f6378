// The send side of a client connection: frames queued for TCP (a payload kept apart from its
// header, so it is never copied behind one), the one write in flight gathering many frames, the
// back-pressure count with its droppable rule and its drain waiters, the backlog limit, and the
// UDP video side channel.
#include "host/runtime/ClientConnection.h"

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "host/base/Log.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/VideoUDP.h"

namespace zelto {

namespace {

// Frames gathered into one socket write.
constexpr std::size_t kMaxFramesPerWrite = 64;

} // namespace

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

// ---- writing --------------------------------------------------------------------------------

void ClientConnection::enqueueFrame(Outgoing frame, bool droppable) {
    if (closed_)
        return;
    // The test comes before the frame is counted, so the frame that carries the total past the
    // threshold is still sent.
    if (droppable && outstandingBytes_.load() > kDroppableThreshold)
        return;
    const auto total = outstandingBytes_ += static_cast<std::int64_t>(frame.size());
    peakBacklog_ = std::max(peakBacklog_, total);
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
    if (closed_) {
        finishWrites(); // the teardown waits for the queue to be written
        return;
    }
    if (readsWaiting_ && !closing_ && !readsWaitForWrites()) {
        readsWaiting_ = false;
        armRead();
    }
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
    if (port != 0 && peerAddress_) {
        const asio::ip::udp::endpoint target(*peerAddress_, port);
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

} // namespace zelto
