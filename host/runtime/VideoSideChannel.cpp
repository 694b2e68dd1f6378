/*
 * Keeps an optional connected UDP socket toward the client's video port and reports closed
 * whenever the address is unknown, the port is 0 or any socket step fails, so the caller falls
 * back to TCP. Each non-configuration packet is split into datagrams tagged with a rising frame
 * counter.
 */
#include "host/runtime/VideoSideChannel.h"

#include <asio/buffer.hpp>

#include <string>

#include "host/base/Log.h"
#include "kit/protocol/VideoUDP.h"

namespace zelto {

VideoSideChannel::VideoSideChannel(asio::any_io_executor executor,
                                   std::optional<asio::ip::address> client)
    : executor_(std::move(executor)), client_(std::move(client)) {}

void VideoSideChannel::open(std::uint16_t port) {
    // Closing first means reopening at a new port replaces the old socket, and port 0 simply
    // leaves the channel closed.
    close();
    if (port != 0 && client_) {
        const asio::ip::udp::endpoint target(*client_, port);
        // Built locally and moved into socket_ only after open, non-blocking mode and connect all
        // succeed; on any failure it is destroyed at the end of this block.
        asio::ip::udp::socket socket(executor_);
        std::error_code ec;
        socket.open(target.protocol(), ec);
        if (!ec)
            socket.non_blocking(true, ec); // a full send buffer drops a datagram, never waits
        if (!ec)
            socket.connect(target, ec);
        if (!ec) {
            socket_.emplace(std::move(socket));
            Log::stream.v("video: UDP side channel -> " + client_->to_string() + ":" +
                          std::to_string(port));
            return;
        }
    }
    Log::stream.v("video: using TCP transport");
}

void VideoSideChannel::close() {
    if (!socket_)
        return;
    std::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
}

bool VideoSideChannel::send(const VideoPacket& packet) {
    if (!socket_ || packet.flags.contains(VideoPacketFlags::codecConfig))
        return false;
    // Advances only for packets that actually go over UDP; configuration packets and
    // closed-channel calls use no number.
    ++frameCounter_; // wraps to 0 after 4,294,967,295; the first UDP frame is 1
    const auto datagrams = VideoUDP::fragments(packet.streamID, frameCounter_, packet.flags,
                                               packet.ptsMicros, packet.data);
    for (const auto& datagram : datagrams) {
        std::error_code ignored; // nothing checks that the client receives them
        socket_->send(asio::buffer(datagram), 0, ignored);
    }
    return true;
}

} // namespace zelto
