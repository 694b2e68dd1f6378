#pragma once
// The host's end of one client's TCP connection: its life, the read loop that cuts the byte stream
// into frames, the limits that hold before authentication, and the orderly close. Every reply, push
// and media frame goes through its one write queue (FrameWriter, with the back-pressure count), or
// as video over the client's UDP side channel (VideoSideChannel). Control messages go to the
// handshake (ClientHandshake) until it authenticates the client, then to the dispatcher
// (ClientDispatcher), which reaches the connection only through ClientLink. It is the only real
// StreamOutputSink: services hold it weakly and send through it.
//
// Defined in three files by side: ClientConnection.cpp (its life, the handshake deadline, the
// teardown and the glue to the handshake and dispatcher), ClientConnectionReading.cpp (the read
// buffer, framing and the limits before authentication) and ClientConnectionSending.cpp (the send
// calls onto the write queue and the side channel).
//
// Threads: each connection owns a pooled serial queue ("zelto.conn", a strand on the shared I/O
// pool); every field lives on it, and the socket's completions run on it. The public calls may
// come from any thread and never wait on the connection:
//   - start, close, rawSend, send, sendFrame, sendVideo and setVideoUDPPort only queue work and
//     return at once; frames leave in the order of the calls made from one thread. A frame sent
//     from the connection's own queue goes onto the write queue at once, so everything the
//     connection sent before it tears down is handed to TCP ahead of the close;
//   - isBackpressured reads an atomic count; whenDrained keeps the caller's resume on the queue
//     and runs it there once the write queue has drained to the threshold; summary and
//     displayDescription read a snapshot the connection publishes.
// From its queue the connection waits only on service queues (the pairing state, the trust store,
// the scanner, the extras store, the catalog, a stream session's content rectangle).
//
// Lifetime: made by `create`, held by the connection server until its `onClose`. Completions and
// service callbacks hold it weakly; a queued send holds it until it has run. When the last owner
// lets go, the sockets are closed on the connection's own queue (never touched from another
// thread), and the object is then deleted on a shared clean-up thread.
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/base/SerialQueue.h"
#include "host/base/StreamOutputSink.h"
#include "host/runtime/ClientHandshake.h"
#include "host/runtime/FrameWriter.h"
#include "host/runtime/PreAuthLimits.h"
#include "host/runtime/ReadBuffer.h"
#include "host/runtime/VideoSideChannel.h"
#include "kit/base/Date.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/Deframer.h"
#include "kit/protocol/Frame.h"

namespace zelto {

class ClientDispatcher;
class HostServices;

// The menu's view of one connection.
struct ClientSummary {
    // The client's device name, or "connecting…" before an accepted hello.
    std::string name;
    // The client's address without the port (IPv4-mapped addresses as plain IPv4), or empty.
    std::string endpoint;
    Date since;
    std::optional<Date> lastProbe = std::nullopt;

    friend bool operator==(const ClientSummary&, const ClientSummary&) = default;
};

// The device a client's hello named, before it has proven anything: admission gives a connection
// that names a paired device slots of its own, and counts a device's authenticated connections.
struct DeviceClaim {
    std::string deviceID; // as Uuid::string writes it
    bool paired = false;  // the trust store knew the device when the hello came
};

class ClientConnection final : public StreamOutputSink,
                               public std::enable_shared_from_this<ClientConnection> {
public:
    using Callback = std::function<void(const std::shared_ptr<ClientConnection>&)>;

    // Droppable frames are discarded while more than this many bytes wait unsent.
    static constexpr std::int64_t kDroppableThreshold = kBackpressureThreshold;
    // A client with more than this many bytes waiting unsent is closed as too far behind.
    static constexpr std::int64_t kMaxBacklog = 64 * 1024 * 1024;
    // The limits before authentication (PreAuthLimits decides them).
    static constexpr std::int64_t kMaxPreAuthBacklog = PreAuthLimits::kMaxBacklog;
    static constexpr std::size_t kMaxPreAuthRead = PreAuthLimits::kMaxRead;
    static constexpr std::uint32_t kMaxPreAuthPayload = PreAuthLimits::kMaxPayload;
    // A connection whose unsent bytes once reached this many gives its memory back to the system
    // when it ends, authenticated or not.
    static constexpr std::int64_t kReleaseAfterBacklog = kMaxPreAuthBacklog;
    // A connection that has not sent a complete hello this long after it started is closed.
    static constexpr std::chrono::seconds kHelloTimeout{10};
    // A connection not authenticated this long after it started is closed.
    static constexpr std::chrono::seconds kHandshakeTimeout{120};
    // How long a closing connection may take to hand its last frames to the peer.
    static constexpr std::chrono::seconds kCloseGrace{5};
    // Keepalive: probes after this much silence, then every interval; this many unanswered
    // probes (or unacknowledged data for kUserTimeout) close the connection.
    static constexpr std::chrono::seconds kKeepAliveIdle{30};
    static constexpr std::chrono::seconds kKeepAliveInterval{10};
    static constexpr int kKeepAliveProbes = 3;
    static constexpr std::chrono::seconds kUserTimeout{60};

    struct Options {
        SerialQueue::Duration helloTimeout = kHelloTimeout;
        SerialQueue::Duration handshakeTimeout = kHandshakeTimeout;
    };

    // What the owner hears of the connection's life, each on the connection's queue; any may be
    // empty. `onClose` runs once, at the end of the teardown; `onHello` once, when the first
    // complete hello has been taken; `onAuthenticated` when the handshake succeeds.
    struct Events {
        Callback onClose = nullptr;
        Callback onHello = nullptr;
        Callback onAuthenticated = nullptr;
    };

    // Takes over an accepted TCP connection (from any io_context; it is moved onto the
    // connection's own queue) and sets its keepalive. Starts nothing.
    static std::shared_ptr<ClientConnection> create(asio::ip::tcp::socket connection,
                                                    std::shared_ptr<HostServices> services,
                                                    Events events, Options options);
    static std::shared_ptr<ClientConnection>
    create(asio::ip::tcp::socket connection, std::shared_ptr<HostServices> services, Events events);

    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Arms the first read and the handshake deadline.
    void start();
    // Sends `bye` and tears down; the bye is handed to TCP before the connection closes.
    void close();
    // Closes at once, without a word and without waiting for the peer, unless it has
    // authenticated meanwhile: room for a newcomer is made by closing a connection still waiting
    // to authenticate.
    void evict();
    ClientSummary summary();
    // "name (host)", the name or the host alone, or "connecting…".
    std::string displayDescription();
    // The device the first accepted hello named; nothing before it. Any thread (a snapshot).
    std::optional<DeviceClaim> deviceClaim();

    // The send side.
    void send(const ControlMessage& message) override;
    void sendFrame(FrameType type, Bytes payload, bool droppable) override;
    void sendVideo(VideoPacket packet, bool droppable) override;
    bool isBackpressured() override;
    void whenDrained(std::function<void()> resume) override;
    std::optional<LinkStatus> linkStatus() override;
    // One encoded frame onto the TCP write queue (the rule for droppable frames applies).
    void rawSend(Bytes frame, bool droppable);
    // Opens the UDP video side channel to the client's address at `port`, or closes it (0).
    void setVideoUDPPort(std::uint16_t port);

    // The client's address without the port (IPv4-mapped shown as IPv4), or empty. Any thread.
    const std::string& peerHost() const { return peerHost_; }

    // For tests: holds back (true) or releases (false) the socket writes, so bytes pile up as
    // outstanding exactly as they would behind a slow client.
    void setWritesPausedForTesting(bool paused);
    std::int64_t outstandingBytesForTesting();

private:
    class Link;

    ClientConnection(asio::ip::tcp::socket connection, std::shared_ptr<HostServices> services,
                     Events events, Options options);
    ~ClientConnection() override;
    // The shared_ptr deleter: closes the sockets on the queue, then deletes off it.
    static void destroy(ClientConnection* connection);

    // Transport (queue only).
    void armRead();
    void onRead(std::error_code ec, std::size_t length);
    void handle(Frame& frame);
    // Reads wait while the write queue holds more than kMaxPreAuthBacklog before authentication,
    // and while the client is backpressured after it.
    bool readsWaitForWrites() const;
    // Before authentication a frame larger than kMaxPreAuthPayload closes the connection; true
    // when this one did.
    bool refusedBeforeAuth(std::size_t payloadLength);
    // Onto the write queue; a client too far behind is closed.
    void enqueueFrame(FrameWriter::Outgoing frame, bool droppable);
    // The write queue's events: a write done, a write failed.
    void onWritten();
    void onWriteFailed(std::error_code ec);
    void sendVideoNow(const VideoPacket& packet, bool droppable);
    // Takes the link's status afresh (the kernel's unsent count) for linkStatus().
    void refreshLinkStatus();
    void openVideoChannel(std::uint16_t port);
    void teardown();
    // Queues `message` for TCP, then tears down.
    void sendFinalAndClose(const ControlMessage& message);
    void closeTransport();
    void finishWrites();
    void closeSocket();
    void setKeepAlive();

    // Handshake and dispatch (queue only).
    void handleControl(const ControlMessage& message);
    void becomeAuthenticated();
    bool isAuthenticated() const { return dispatcher_ != nullptr; }
    void noteProbe();
    void publishName(const std::string& name);
    void publishClaim(const Uuid& deviceID);
    std::string publishedName() const;

    std::weak_ptr<StreamOutputSink> weakSink() { return weak_from_this(); }

    // Declared first, destroyed last: everything below is touched only on this queue.
    SerialQueue queue_;
    const std::shared_ptr<HostServices> services_;
    const Events events_;
    const Options options_;

    asio::ip::tcp::socket connection_;
    const std::optional<asio::ip::tcp::endpoint> peer_; // IPv4-mapped shown as IPv4
    std::string peerHost_; // address without port, IPv4-mapped shown as IPv4; set once
    std::string peerText_; // address and port, for log lines
    FrameWriter writer_;
    VideoSideChannel video_;

    Deframer deframer_;
    ReadBuffer readBuffer_;
    std::size_t readRoom_ = 0; // bytes of the read in flight that go straight into a frame
    std::unique_ptr<HandshakeAuthority> authority_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<ClientHandshake> handshake_;
    std::unique_ptr<ClientDispatcher> dispatcher_; // made at authentication
    QueueTimer helloDeadline_;
    QueueTimer handshakeDeadline_;
    bool saidHello_ = false;
    bool closing_ = false;            // a delayed teardown is coming: nothing more is handled
    std::atomic<bool> closed_{false}; // torn down; never cleared
    const Date connectedAt_;

    // What summary and displayDescription read from other threads.
    mutable std::mutex snapshotMutex_;
    std::string publishedName_;
    std::optional<Date> lastProbeAt_;
    std::optional<DeviceClaim> publishedClaim_;

    bool readArmed_ = false;
    bool readsWaiting_ = false; // a read is held back until the write queue drains
    bool readEnded_ = false;
    bool abortTransport_ = false;
    QueueTimer closeGraceTimer_;

    // The link's status for video senders: every byte ever queued for TCP (queue only), and the
    // last status taken, read from any thread.
    std::int64_t queuedBytesTotal_ = 0;
    std::mutex linkStatusMutex_;
    std::optional<LinkStatus> linkStatus_; // guarded by linkStatusMutex_
    std::atomic<bool> linkRefreshPending_{false};
};

} // namespace zelto
