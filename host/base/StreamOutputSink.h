#pragma once
// The send side of one client as the services see it: send a control message, send a typed frame
// that may be dropped under backpressure, send a video packet, and ask whether the client is
// backpressured. ClientConnection is the only real implementation.
//
// Services keep a sink as std::weak_ptr and stop sending once it is gone. A service that keeps
// per-client state keys it by `sinkID()`, a number no other sink of this process ever had, so a
// new client can never inherit a departed one's entry.
//
// Threads: every send may be called from any thread and never waits on the client: frames keep
// the order of the calls made from one thread. Most sends hand the frame to the connection's
// queue; a batch of droppable frames may instead be written to the socket on the caller's thread
// when nothing else waits to be written (ClientConnection::sendFrames says when). `isBackpressured`
// reads an atomic count and never waits; `whenDrained` lets a sender that found the client
// backpressured resume as soon as it has caught up, instead of polling.
//
// A producer that sends more than a few frames (a download, a terminal's output, the screen)
// opens a channel of its own (`openChannel`): the connection gives channels their turns, so what
// one queues never holds another's frames back by more than a turn, and the sink's own sends
// (replies, pushes) go ahead of all of them. Frames sent on the sink itself keep their order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/base/SinkChannel.h"
#include "kit/base/Bytes.h"
#include "kit/protocol/FrameType.h"
#include "kit/protocol/VideoPacket.h"

namespace zelto {

struct ControlMessage;

class StreamOutputSink {
public:
    // Droppable frames are discarded while more than this many bytes wait unsent (12 MiB).
    static constexpr std::int64_t kBackpressureThreshold = 12582912;

    virtual ~StreamOutputSink() = default;

    // One control message as a control frame; never dropped. A message that cannot be encoded
    // sends nothing and is not reported.
    virtual void send(const ControlMessage& message) = 0;
    // One frame of the given type. Audio frames are sent droppable; terminal and file frames not.
    virtual void sendFrame(FrameType type, Bytes payload, bool droppable) = 0;
    // Several frames of one type, in order, as one hand-over: each is dropped or kept as
    // `sendFrame` would, and the connection writes them together. The default sends them one by
    // one.
    virtual void sendFrames(FrameType type, std::vector<Bytes> payloads, bool droppable) {
        for (auto& payload : payloads)
            sendFrame(type, std::move(payload), droppable);
    }
    // One encoded video packet, over TCP or the client's UDP side channel.
    virtual void sendVideo(VideoPacket packet, bool droppable) = 0;
    // True while the client is open and more than kBackpressureThreshold bytes wait unsent, or
    // its unsent bytes are over its share of the host-wide budget of unsent bytes.
    virtual bool isBackpressured() = 0;
    // Runs `resume` once, when the client is no longer backpressured (soon when it is not now),
    // on a thread of the sink's choosing: `resume` should only queue work. Dropped unrun when the
    // client goes first. The default runs it at once, for sinks that never hold anything back.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep `resume`, so it is owned
    virtual void whenDrained(std::function<void()> resume) { resume(); }

    // The bytes waiting unsent now in the host's queues, as isBackpressured counts them (the
    // socket's own and those in flight are not among them).
    virtual std::int64_t unsentBytes() { return 0; }
    // What the channels that want more may keep queued together: a short time's worth of the
    // link's measured drain rate, never below a floor that keeps a fast link busy. The default:
    // the backpressure threshold, for sinks that measure nothing.
    virtual std::int64_t bulkWindow() { return kBackpressureThreshold; }
    // Runs `resume` once, when no more than `bytes` wait unsent and the client is not
    // backpressured (soon, when that holds now); as whenDrained otherwise.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep `resume`, so it is owned
    virtual void whenUnsentAtMost(std::int64_t bytes, std::function<void()> resume) {
        (void)bytes;
        whenDrained(std::move(resume));
    }

    // Reading from the client pauses while a hold this returns lives, as it pauses while its own
    // output waits over a bound: a service that takes the client's bytes slower than they come
    // (an upload whose disk is behind) holds the client's reading instead of blocking the thread
    // that reads, which other clients share. Any thread; the last hold let go reads again. The
    // default, for sinks that read nothing, holds nothing.
    virtual std::shared_ptr<void> holdReading() { return nullptr; }

    // What the link to the client holds: the bytes not yet acknowledged (the host's queues, the
    // socket's unsent bytes and those in flight) and the bytes it has delivered so far, as of
    // `atMicros` (monotonic clock). A video sender learns from it how fast the link drains and how
    // long a new frame would wait.
    struct LinkStatus {
        std::int64_t unsentBytes = 0;
        std::int64_t deliveredBytes = 0;
        std::int64_t atMicros = 0;
        // While a bulk transfer (a download) moves on this link: the bytes it may keep waiting
        // ahead of other frames, in the host's queue and the socket together; 0 otherwise. Other
        // senders share the link with it rather than yield to it.
        std::int64_t bulkBytes = 0;
        // The bytes per second the link drains, as the connection has learnt it (one estimate per
        // connection, for every sender on it); 0 while it is not known yet.
        std::int64_t drainRate = 0;
    };
    // The latest status, and a fresher one asked for; nothing when the sink cannot tell (video
    // over UDP, which nobody acknowledges, or a sink that holds nothing back). Never waits.
    virtual std::optional<LinkStatus> linkStatus() { return std::nullopt; }

    // A channel of its own for one producer (see SinkChannel.h): its frames share the link fairly
    // with every other channel's. The default, for sinks that hold nothing back, passes each
    // frame straight to this sink, counts this sink's unsent bytes as its queue and must not
    // outlive it.
    virtual std::shared_ptr<SinkChannel> openChannel(SinkChannel::Kind kind);

    // Unique for the life of the process; fixed at construction, readable from any thread.
    std::uint64_t sinkID() const { return sinkID_; }

private:
    static std::uint64_t nextSinkID() {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    const std::uint64_t sinkID_ = nextSinkID();
};

} // namespace zelto
