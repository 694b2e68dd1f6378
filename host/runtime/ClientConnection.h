#pragma once
// The host's end of one client's TCP connection, as a transport: the socket and its keepalive, the
// read loop that cuts the byte stream into frames and hands each whole frame to its FrameHandler,
// the limits that hold before authentication on what it reads, and the orderly close. Every frame
// for the client goes through its writer (FrameWriter, with the back-pressure count), whose
// scheduler (SendScheduler) decides whose frame goes next: the connection's own, then the
// channels producers opened (`openChannel`) by turns. Only video goes around it, over the
// client's UDP side channel (VideoSideChannel) when the client opened one; droppable audio may be
// written straight from its sender's thread while nothing else waits. What the frames mean is its
// handler's business (ClientSession). It is the only real StreamOutputSink: services hold it
// weakly and send through it.
//
// Threads: each connection owns a pooled serial queue ("zelto.conn", a strand on the shared I/O
// pool); the socket's completions run on it and its handler is called on it. Fields are the
// queue's unless their comment names another rule (the fields block below says which); debug
// builds check at the entry of each queue-only method that it runs there. The public
// calls not marked "queue" (ClientTransport) may come from any thread and never wait on the
// connection:
//   - close, rawSend, send, sendFrame, sendVideo and setVideoUDPPort only queue work and return at
//     once; frames leave in the order of the calls made from one thread. sendFrames of droppable
//     frames writes them on the caller's thread instead when nothing waits to be written (see
//     FrameWriter::writeNow), never while frames handed over before are still on their way. A
//     frame sent from the connection's own queue goes onto the write queue at once, so
//     everything sent before it tears down is handed to TCP ahead of the close;
//   - isBackpressured and unsentBytes read an atomic count, bulkWindow an atomic the queue keeps
//     (LinkMeter: what the link drains in a tenth of a second); whenDrained and whenUnsentAtMost
//     keep the caller's resume on the queue and run it there once the write queue has drained
//     that far; linkStatus reads a snapshot;
//   - a channel's sends hand over as the sink's do; its window, room, queued bytes and share
//     read atomics; its whenRoom keeps the resume on the queue;
//   - holdReading counts a hold in an atomic; the read under way finishes, and the last hold
//     let go reads again on the queue.
//
// Flow control: the measure is LinkMeter's, beside the transport; each write hands the kernel
// only the room it leaves; each channel keeps to its window (its share of what the link drains
// in a tenth of a second), and the writer's scheduler gives the channels their turns. While
// bytes wait the link is looked at every kDrainWatch, so a channel knows when the client last
// took bytes even while the socket takes nothing.
//
// Closing: the connection's life is one state (ConnectionState: open, ending, flushing, draining,
// closed), an atomic written only by `step` on the queue and read from any thread (a sender looks
// whether the connection is still live); `step` takes each event (an end, an abort, the peer's
// end, the write queue written, a failed write, the close grace over) through ConnectionLife's
// table and does what the move asks. The teardown is one of those moves, made once: a graceful one
// still hands TCP every frame queued before it, within kCloseGrace, then shuts the send side and
// reads on until the peer closes its side.
//
// Lifetime: made by `create` and held by its session; the handler is held weakly. Completions hold
// the connection weakly; a queued send, the drain after a teardown and the close grace hold it
// until they have run. When the last owner lets go, the sockets are closed on the connection's own
// queue (never touched from another thread), and the object is then deleted on a shared clean-up
// thread.
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/runtime/ClientTransport.h"
#include "host/runtime/ConnectionLife.h"
#include "host/runtime/FrameWriter.h"
#include "host/runtime/LinkMeter.h"
#include "host/runtime/PreAuthLimits.h"
#include "host/runtime/ReadBuffer.h"
#include "host/runtime/VideoSideChannel.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/Deframer.h"
#include "kit/protocol/Frame.h"

namespace zelto {

class ClientConnection final : public ClientTransport,
                               public std::enable_shared_from_this<ClientConnection> {
public:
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
    // How long a closing connection may take to hand its last frames to the peer.
    static constexpr std::chrono::seconds kCloseGrace{5};
    // Keepalive: probes after this much silence, then every interval; this many unanswered
    // probes (or unacknowledged data for kUserTimeout) close the connection.
    static constexpr std::chrono::seconds kKeepAliveIdle{30};
    static constexpr std::chrono::seconds kKeepAliveInterval{10};
    static constexpr int kKeepAliveProbes = 3;
    static constexpr std::chrono::seconds kUserTimeout{60};

    // Takes over an accepted TCP connection (from any io_context; it is moved onto the
    // connection's own queue) and sets its keepalive. Starts nothing.
    static std::shared_ptr<ClientConnection> create(asio::ip::tcp::socket connection,
                                                    std::weak_ptr<FrameHandler> handler);

    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // ClientTransport.
    SerialQueue& queue() override { return queue_; }
    const std::string& peerHost() const override { return peerHost_; }
    const std::string& peerText() const override { return peerText_; }
    void startReading() override;
    void liftPreAuthLimits() override;
    void setVideoUDPPort(std::uint16_t port) override;
    void close() override;
    void end() override;
    void abort() override;
    void endAfter(SerialQueue::Duration delay) override;

    // The send side (StreamOutputSink).
    void send(const ControlMessage& message) override;
    // The frame of `message` as a client can take it; nothing when it cannot be encoded, or when
    // it is above the protocol's frame limit, which every client refuses by dropping its session
    // (said in the log: the lists that can grow this far are cut before they get here). Any
    // thread.
    static std::optional<Bytes> encodedControl(const ControlMessage& message);
    void sendFrame(FrameType type, Bytes payload, bool droppable) override;
    void sendFrames(FrameType type, std::vector<Bytes> payloads, bool droppable) override;
    void sendVideo(VideoPacket packet, bool droppable) override;
    bool isBackpressured() override;
    void whenDrained(std::function<void()> resume) override;
    std::optional<LinkStatus> linkStatus() override;
    std::int64_t unsentBytes() override;
    std::int64_t bulkWindow() override;
    void whenUnsentAtMost(std::int64_t bytes, std::function<void()> resume) override;
    void rawSend(Bytes frame, bool droppable) override;
    std::shared_ptr<void> holdReading() override;
    // A channel whose frames take their turns with every other channel's (SendScheduler).
    std::shared_ptr<SinkChannel> openChannel(SinkChannel::Kind kind) override;

    // For tests: holds back (true) or releases (false) the socket writes, so bytes pile up as
    // outstanding exactly as they would behind a slow client.
    void setWritesPausedForTesting(bool paused);
    std::int64_t outstandingBytesForTesting();

private:
    // The channel openChannel makes (its frames wait in a lane of the writer's scheduler) sends
    // through the connection's queue, writer and meter as the connection's own sends do.
    friend class ConnectionChannel;

    ClientConnection(asio::ip::tcp::socket connection, std::weak_ptr<FrameHandler> handler);
    ~ClientConnection() override;
    // The shared_ptr deleter: closes the sockets on the queue, then deletes off it.
    static void destroy(ClientConnection* connection);

    // Reading (queue only).
    void armRead();
    void onRead(std::error_code ec, std::size_t length);
    // After the socket became readable with no buffer held: the end of the peer's stream or the
    // error waiting there, if that is all there is (one peek, no buffer).
    std::optional<std::error_code> endWithoutBytes();
    // Hands the frames of one read to the handler, until one of them ends the connection.
    void handOn(std::vector<Frame>& frames);
    // Reads wait while the write queue holds more than kMaxPreAuthBacklog before authentication,
    // while the client is backpressured after it, and while a service holds them (holdReading).
    bool readsWaitForWrites() const;
    // A read held back by any of those starts again once none holds.
    void readAgainIfFree();
    // Before authentication a frame larger than kMaxPreAuthPayload closes the connection; true
    // when this one did.
    bool refusedBeforeAuth(std::size_t payloadLength);

    // From another thread: runs `work` on the queue, counted as a hand-over that a direct write
    // does not overtake (FrameWriter::writeNow).
    template <class Work> void handOver(Work work) {
        writer_.handOverStarted();
        queue_.async([self = shared_from_this(), work = std::move(work)]() mutable {
            work(*self);
            self->writer_.handOverDone();
        });
    }

    // Sending (queue only). Onto the write queue; a client too far behind is closed.
    // `announced`: its bytes were counted when it was handed over from another thread.
    void enqueueFrame(FrameWriter::Outgoing frame, bool droppable, bool announced = false,
                      bool more = false);
    // The write queue's events: a write done, a write failed.
    void onWritten();
    void onWriteFailed(std::error_code ec);
    // Over the side channel when it is open, else as a video frame of `lane` (none: the
    // connection's own).
    void sendVideoNow(const VideoPacket& packet, bool droppable,
                      std::shared_ptr<FrameWriter::Lane> lane = nullptr);
    // While bytes wait, the link is looked at every kDrainWatch, so a channel learns when the
    // client last took bytes, and its waiters hear of a window the rate has moved, even while
    // the socket takes nothing.
    static constexpr std::chrono::milliseconds kDrainWatch{250};
    void watchDrain();
    // Takes the link's status afresh (the kernel's unsent count) for linkStatus().
    void refreshLinkStatus();
    // The socket's descriptor for the link's measure; -1 once closed.
    int meteredSocket();
    void openVideoChannel(std::uint16_t port);

    // The connection's life (queue only). Every change of `state_` is made here: the move
    // `event` makes (connectionStep's table), and what that move does.
    void step(ConnectionEvent event);
    // `writesDone` once the write queue has nothing left for TCP.
    void flushIfWritten();
    void closeSocket();
    void setKeepAlive();

    // Declared first, destroyed last. Below: the queue's fields, but for those marked otherwise.
    // `writer_` keeps its own rule for the few calls other threads make (FrameWriter: its direct
    // write and its counts), and `meter_` its own (LinkMeter); `state_` is an atomic written on
    // the queue (by `step` alone) and read anywhere; peerHost_ and peerText_ are set once before
    // anyone else sees the connection.
    SerialQueue queue_;
    const std::weak_ptr<FrameHandler> handler_;

    asio::ip::tcp::socket connection_;
    const std::optional<asio::ip::tcp::endpoint> peer_; // IPv4-mapped shown as IPv4
    std::string peerHost_; // address without port, IPv4-mapped shown as IPv4; set once
    std::string peerText_; // address and port, for log lines; set once
    FrameWriter writer_;
    VideoSideChannel video_;

    Deframer deframer_;
    ReadBuffer readBuffer_;
    std::size_t readRoom_ = 0;   // bytes of the read in flight that go straight into a frame
    bool authenticated_ = false; // the limits before authentication are lifted
    std::atomic<ConnectionState> state_{ConnectionState::open};

    bool readArmed_ = false;
    bool readsWaiting_ = false;     // a read is held back until the write queue drains
    std::atomic<int> readHolds_{0}; // holdReading's holds alive, from any thread
    QueueTimer closeGraceTimer_;

    // What the link drains: the status video senders pace to and the window bulk keeps to.
    LinkMeter meter_;
    std::atomic<bool> linkRefreshPending_{false};
    QueueTimer drainWatch_;
    bool drainWatched_ = false; // the watch is armed
};

} // namespace zelto
