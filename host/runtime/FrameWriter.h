#pragma once
// The write side of one client's TCP connection: frames queued for the socket (a payload kept
// apart from its header, so a large payload is never copied behind one), one write in flight
// gathering many frames, the count of bytes waiting unsent with its rule for droppable frames, the
// senders waiting for that count to fall, and the backlog past which the client is too far behind.
//
// Threads: made and called on its connection's queue, where the socket's completions run too; it
// is destroyed with its connection, on the shared clean-up thread once the queue has let go of the
// socket. `outstandingBytes`, `backpressured`, `announce` and the hand-over count may be used from
// any thread (atomics). `writeNow` may be called from any thread: a sender that makes frames on a
// thread of its own (audio) writes them itself while the writer is idle, saving the wake of the
// connection's thread for every batch. The owner's events run on the queue, from inside the
// write's completion.
//
// The direct write's contract. Everything `writeNow` looks at is guarded by `directMutex_`:
// whether a write is in flight, how many frames wait queued, whether writes are paused, a held
// back rest and whether direct writes have ended; the queue changes each of them under that lock
// and `idle` is derived from them there, never kept apart. So a direct write and the queue's own
// write never overlap, and a direct write never overtakes a frame queued before it. A frame
// handed over from another thread is not queued yet while it travels to the queue: the sender
// counts it first (`handOverStarted`, done by the connection for every cross-thread send), and
// `writeNow` refuses while any is under way, so frames sent from one thread keep their order
// whichever way each goes. A direct write that the socket took only in part leaves its rest
// `holding`: nothing else is written, directly or by the queue, until the queue has put that rest
// at the front of its own (`takeHeldBack`).
//
// Lifetime: the owner keeps the socket and the writer alive while a write is in flight; `hold`
// returns what keeps them (the connection itself), captured by each write.
//
// Given a `room` event, each write hands the socket no more than the room it reports, and the
// writer waits (a timer, or the socket turning writable) while there is none: the owner's bound
// on what the kernel holds, which the socket's own options cannot keep to.
//
// Given a BufferPool, the payload of a frame marked `recycle` goes back to it once written. Given
// an UnsentBudget, the writer's unsent bytes count in it, and the writer is backpressured also
// while it is over its share of that budget.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/base/Guarded.h"
#include "host/runtime/UnsentBudget.h"
#include "host/runtime/WriteRoom.h"
#include "kit/base/BufferPool.h"
#include "kit/base/Bytes.h"
#include "kit/protocol/Frame.h"
#include "kit/protocol/FrameType.h"

namespace zelto {

class FrameWriter {
public:
    // How much the next write may hand the socket.
    using Room = WriteRoom;

    struct Events {
        // What a write in flight holds on to, so the socket and this writer outlive it.
        std::function<std::shared_ptr<void>()> hold;
        // After each completed write, once the next one has started and drain waiters have run.
        std::function<void()> written;
        // A write failed: the queue has been emptied and nothing more will be written.
        std::function<void(std::error_code)> failed;
        // Asked before each write of the queue's; unset: no bound but the socket's.
        std::function<Room()> room;
    };

    // Droppable frames are discarded while more than `droppableThreshold` bytes wait unsent; more
    // than `maxBacklog` waiting makes `enqueue` report the client too far behind.
    FrameWriter(asio::ip::tcp::socket& socket, std::int64_t droppableThreshold,
                std::int64_t maxBacklog, Events events, BufferPool* recycled = nullptr,
                UnsentBudget* budget = nullptr);
    ~FrameWriter();

    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // One frame waiting to be written: its header apart from its payload. An already encoded
    // frame has no separate header.
    struct Outgoing {
        FrameHeader header{};
        std::size_t headerSize = 0;
        Bytes body;
        bool recycle = false; // the body goes back to the writer's pool once written
        std::size_t size() const { return headerSize + body.size(); }
    };
    // A payload with its header beside it; the payload is not copied.
    static Outgoing framed(FrameType type, Bytes payload);
    // An already encoded frame.
    static Outgoing encoded(Bytes frame);

    enum class Queued { queued, dropped, tooFarBehind };
    // Queues `frame` and starts writing. A droppable frame is dropped while the count is over the
    // threshold (the frame that carries it past is still queued). `tooFarBehind`: the frame was
    // queued but the backlog is over the limit, and nothing was started: the owner closes.
    // `announced`: the frame's bytes were counted already (`announce`), and are not again; such a
    // frame is never dropped. `more`: further frames of the same hand-over follow at once, so the
    // write starts with the last of them and takes them all.
    Queued enqueue(Outgoing frame, bool droppable, bool announced = false, bool more = false);
    // Any thread: counts `bytes` of a frame on its way to `enqueue` (from another thread) as
    // unsent from now on, so that a sender on any thread sees them in `backpressured` before the
    // connection's queue has taken the frame; negative gives back those of a frame that will not
    // be enqueued. A busy queue would otherwise let such senders run far past the threshold.
    void announce(std::int64_t bytes) { count(bytes); }
    // Runs `resume` once the unsent bytes are back at or under the threshold (now, if they are).
    void whenDrained(std::function<void()> resume);
    // Runs `resume` once no more than `bytes` wait unsent and the writer is not backpressured.
    void whenAtMost(std::int64_t bytes, std::function<void()> resume);
    // Drops the drain waiters: nothing more will drain for them.
    void dropWaiters();
    // True while a write is in flight or frames wait.
    bool busy() const;

    // Any thread: a hand-over of frames to the owner's queue has started, or (on the queue) has
    // been enqueued. While one is under way `writeNow` refuses, so frames sent from one thread
    // keep their order whichever way each goes.
    void handOverStarted() { ++handOvers_; }
    void handOverDone() { --handOvers_; }
    enum class Direct { written, refused, partial };
    // Any thread: writes `frames` (none of them `recycle`) to the socket at once, without
    // waiting, when nothing is queued, in flight or being handed over, writes are not paused and
    // the socket is open. `refused`: nothing was written (the writer is not idle, or the socket
    // takes nothing now), and the frames are the caller's to enqueue as usual. `partial`: the
    // socket took only part; the rest is held back, nothing else is written, and the owner must
    // call `takeHeldBack` on its queue. Bytes the socket took this way never count as unsent; a
    // held-back rest counts from when the queue takes it.
    Direct writeNow(std::vector<Outgoing>& frames);
    // Queue: the rest of a partial `writeNow` goes ahead of everything queued since, and writing
    // goes on.
    void takeHeldBack();
    // Queue: no more `writeNow`, before the socket is shut down or closed.
    void endDirectWrites();

    // Any thread.
    std::int64_t outstandingBytes() const { return outstandingBytes_.load(); }
    bool backpressured() const {
        const auto own = outstandingBytes();
        return own > droppableThreshold_ || (budget_ && budget_->overShare(own));
    }
    // The most bytes that ever waited unsent.
    std::int64_t peakBacklog() const { return peakBacklog_; }

    // For tests: holds back (true) or releases (false) the socket writes.
    void setPaused(bool paused);

private:
    void pump();
    // The buffers of the next write: from the front frame's unwritten rest, at most `bytes`.
    std::vector<asio::const_buffer> nextBuffers(std::int64_t bytes) const;
    void onWritten(std::error_code ec, std::size_t length);
    // No room for a write: looks again after `retryMicros`, or once the socket is writable.
    void waitForRoom(std::int64_t retryMicros);
    // Under directMutex_: `writeNow` may write now.
    bool idleLocked() const ZELTO_REQUIRES(directMutex_) {
        return !writing_ && !paused_ && !holding_ && !directEnded_ && queuedFrames_ == 0;
    }
    void notifyDrained();
    // Counts `bytes` more (or fewer) unsent, here and in the budget.
    std::int64_t count(std::int64_t bytes);

    asio::ip::tcp::socket& socket_;
    const std::int64_t droppableThreshold_;
    const std::int64_t maxBacklog_;
    const Events events_;
    BufferPool* const recycled_;
    UnsentBudget* const budget_;

    // Made with the first frame: an empty deque already holds a block, and a connection waiting
    // to authenticate has often sent nothing yet.
    // Queue only; its length is mirrored in `queuedFrames_`.
    std::optional<std::deque<Outgoing>> queue_;
    struct DrainWaiter {
        std::int64_t atMost;
        std::function<void()> resume;
    };
    std::vector<DrainWaiter> drainWaiters_;
    std::atomic<std::int64_t> outstandingBytes_{0};
    std::int64_t peakBacklog_ = 0;
    std::size_t frontWritten_ = 0; // bytes of the front frame already written
    bool waitingForRoom_ = false;
    asio::steady_timer roomTimer_;

    // What `writeNow` looks at, and the rest of a partial one: changed on the queue and read
    // anywhere, always under the lock.
    mutable Mutex directMutex_;
    bool writing_ ZELTO_GUARDED_BY(directMutex_) = false; // a write of the queue's is in flight
    std::size_t queuedFrames_ ZELTO_GUARDED_BY(directMutex_) = 0; // frames in `queue_`
    bool paused_ ZELTO_GUARDED_BY(directMutex_) = false; // for tests: socket writes held back
    // A partial direct write's rest waits for `takeHeldBack`.
    bool holding_ ZELTO_GUARDED_BY(directMutex_) = false;
    bool directEnded_ ZELTO_GUARDED_BY(directMutex_) = false; // the socket is about to go or failed
    std::vector<Outgoing> heldBack_ ZELTO_GUARDED_BY(directMutex_);
    std::atomic<int> handOvers_{0};
};

} // namespace zelto
