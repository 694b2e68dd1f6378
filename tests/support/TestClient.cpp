/*
 * Wraps a blocking loopback TCP socket. Sends go straight out with asio::write. Reads go through
 * fill, which polls, reads once and feeds the bytes to the Deframer, queuing each whole frame.
 * readFrame, waitForClose and quietFor drain that queue and call fill against one deadline each.
 * ended_ records that the peer closed or a read failed. UdpReceiver does one poll and recv per
 * call on its own socket.
 */
#include "tests/support/TestClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include <stdexcept>

#include "kit/protocol/ControlCoder.h"

namespace zelto::test {

namespace {

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // A negative time left becomes 0, so poll returns at once instead of waiting without limit as
    // it would for -1.
    const int ms = static_cast<int>(std::max<long long>(0, timeout.count()));
    // A time-out (0) and a poll failure (-1) both count as not readable.
    return ::poll(&p, 1, ms) > 0;
}

} // namespace

TestClient::TestClient(const asio::ip::tcp::endpoint& server) : socket_(context_) {
    socket_.connect(server);
}

TestClient::TestClient(const asio::ip::tcp::endpoint& server, const asio::ip::address& source)
    : socket_(context_) {
    socket_.open(server.protocol());
    socket_.bind(asio::ip::tcp::endpoint(source, 0));
    socket_.connect(server);
}

void TestClient::sendBytes(ByteView bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
}

void TestClient::sendFrame(FrameType type, ByteView payload) {
    sendBytes(encodeFrame(type, payload));
}

void TestClient::sendControl(const ControlMessage& message) {
    sendBytes(ControlCoder::frame(message).encoded());
}

void TestClient::sendControlText(std::string_view json) {
    sendFrame(FrameType::control,
              ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

void TestClient::shutdownSend() {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send);
}

void TestClient::setReceiveBuffer(int bytes) {
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool TestClient::fill(Timeout timeout) {
    if (ended_)
        return false;
    if (!waitReadable(socket_.native_handle(), timeout))
        return false;
    std::uint8_t buffer[65536];
    const auto n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
    // 0 means the host closed its side; a negative result is treated as an end too, and every
    // later fill returns false at once.
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    // One read can complete several frames or none; bytes of an unfinished frame stay in the
    // deframer for the next read.
    for (auto& f : deframer_.feed(ByteView(buffer, static_cast<std::size_t>(n))))
        frames_.push_back(std::move(f));
    return true;
}

std::optional<Frame> TestClient::readFrame(Timeout timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames_.empty()) {
        if (ended_)
            return std::nullopt;
        auto left =
            std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // The result of fill is not needed, because the loop checks the queue and ended_ again.
        fill(left);
    }
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

std::optional<ControlMessage> TestClient::readControl(Timeout timeout) {
    auto frame = readFrame(timeout);
    // A frame of another type is still taken off the queue and lost.
    if (!frame || frame->type != FrameType::control)
        return std::nullopt;
    try {
        return ControlCoder::decode(frame->payload);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

bool TestClient::waitForClose(Timeout timeout, std::vector<Frame>* frames) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Frames already queued are handed over before ended_ is checked, so those received before
        // the close are not dropped.
        while (!frames_.empty()) {
            if (frames)
                frames->push_back(std::move(frames_.front()));
            frames_.pop_front();
        }
        if (ended_)
            return true;
        auto left =
            std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        fill(left);
    }
}

bool TestClient::quietFor(Timeout duration) {
    if (!frames_.empty() || ended_)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        auto left =
            std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return frames_.empty() && !ended_;
        // Any bytes read count as an arrival, even ones that do not yet make a whole frame.
        if (fill(left) || ended_)
            return false;
    }
}

UdpReceiver::UdpReceiver() : socket_(context_) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = socket_.local_endpoint().port();
}

std::optional<Bytes> UdpReceiver::receive(std::chrono::milliseconds timeout) {
    if (!waitReadable(socket_.native_handle(), timeout))
        return std::nullopt;
    // 65536 bytes covers the largest datagram IPv4 can carry, so recv does not cut one short.
    Bytes buffer(65536);
    const auto n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
    // An empty datagram gives empty bytes, not nullopt.
    if (n < 0)
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

} // namespace zelto::test
