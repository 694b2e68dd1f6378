#pragma once
// A raw client for connection tests: a real TCP socket on loopback that frames and deframes bytes
// and codes control messages itself, exactly as a phone would, plus a UDP receiver for the video
// side channel. Blocking calls with time limits; one test thread uses it.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/base/Bytes.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/Deframer.h"
#include "kit/protocol/Frame.h"

namespace zelto::test {

class TestClient {
public:
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout kWait{5000};

    explicit TestClient(const asio::ip::tcp::endpoint& server);
    // Connects from `source` (a loopback address such as 127.0.0.7), port chosen by the system.
    TestClient(const asio::ip::tcp::endpoint& server, const asio::ip::address& source);
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    void sendBytes(ByteView bytes);
    void sendFrame(FrameType type, ByteView payload);
    void sendControl(const ControlMessage& message);
    // A control frame with this exact payload text (for undecodable or hand-written JSON).
    void sendControlText(std::string_view json);
    // Ends the client's sending side (the host reads end of stream).
    void shutdownSend();
    // Limits the socket's receive buffer (SO_RCVBUF), as a slow reader's small buffer would.
    void setReceiveBuffer(int bytes);

    // The next frame; nothing on time-out or at the end of the stream.
    std::optional<Frame> readFrame(Timeout timeout = kWait);
    // The next frame decoded as a control message; nothing on time-out, end of stream, or a frame
    // that is not a decodable control frame (which is then lost).
    std::optional<ControlMessage> readControl(Timeout timeout = kWait);
    // The next control message of case T, skipping others (kept in `skipped` when given).
    template <class T>
    std::optional<T> readUntil(Timeout timeout = kWait,
                               std::vector<ControlMessage>* skipped = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left =
                std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto m = readControl(left);
            if (!m)
                return std::nullopt;
            if (auto* c = m->as<T>())
                return *c;
            if (skipped)
                skipped->push_back(std::move(*m));
        }
    }
    // Reads until the host ends the stream; true when it did within the time. Frames read on the
    // way are appended to `frames` when given.
    bool waitForClose(Timeout timeout = kWait, std::vector<Frame>* frames = nullptr);
    // True when nothing arrives for `duration` and the stream stays open.
    bool quietFor(Timeout duration);
    bool ended() const { return ended_; }

    asio::ip::tcp::endpoint localEndpoint() const { return socket_.local_endpoint(); }

private:
    // Reads once (waiting up to `timeout`); false on time-out or end of stream.
    bool fill(Timeout timeout);

    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    Deframer deframer_;
    std::deque<Frame> frames_;
    bool ended_ = false;
};

// Receives datagrams on 127.0.0.1 at a port of its own.
class UdpReceiver {
public:
    UdpReceiver();
    std::uint16_t port() const { return port_; }
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = TestClient::kWait);

private:
    asio::io_context context_;
    asio::ip::udp::socket socket_;
    std::uint16_t port_ = 0;
};

} // namespace zelto::test
