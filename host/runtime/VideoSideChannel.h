#pragma once
// The UDP side channel of one client's video: a connected datagram socket to the client's address
// at the port the client names, and the frame counter its fragments carry. While it is open, a
// video packet goes out as datagrams nobody acknowledges; closed, the caller sends it over TCP.
//
// Threads: made, called and destroyed on its connection's queue (the socket lives on that queue's
// executor). Sends never wait: a full send buffer drops the datagram.
#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>

#include "kit/protocol/VideoPacket.h"

namespace zelto {

class VideoSideChannel {
public:
    // `client` is the client's address (IPv4-mapped shown as IPv4), or nothing when unknown: the
    // channel then never opens.
    VideoSideChannel(asio::any_io_executor executor, std::optional<asio::ip::address> client);

    VideoSideChannel(const VideoSideChannel&) = delete;
    VideoSideChannel& operator=(const VideoSideChannel&) = delete;

    // Opens the channel to the client's address at `port`, or closes it (0). A channel that
    // cannot be opened stays closed.
    void open(std::uint16_t port);
    void close();
    bool isOpen() const { return socket_.has_value(); }
    // Sends `packet` as datagrams; false (nothing sent) when the channel is closed or the packet
    // carries codec configuration, which always travels over TCP.
    bool send(const VideoPacket& packet);

private:
    asio::any_io_executor executor_;
    const std::optional<asio::ip::address> client_;
    std::optional<asio::ip::udp::socket> socket_;
    std::uint32_t frameCounter_ = 0;
};

} // namespace zelto
