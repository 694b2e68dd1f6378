#pragma once
// The write side of one client's TCP connection: frames queued for the socket (a payload kept
// apart from its header, so a large payload is never copied behind one) in the connection's own
// queue or a channel's lane, the scheduler that picks whose frame goes next (SendScheduler), one
// write in flight gathering many frames, the count of bytes waiting unsent with its rule for
// droppable frames, each channel's count, window and room with the senders waiting for room, the
// senders waiting for the count to fall, and the backlog past which the client is too far behind.
//
// Threads: made and called on its connection's queue, where the socket's completions run too; it
// is destroyed with its connection, on the shared clean-up thread once the queue has let go of the
// socket. `outstandingBytes`, `backpressured`, `announce`, the hand-over count and a lane's
// window, room and rate may be used from any thread (atomics). `writeNow` may be called from any
// thread: a sender that makes frames on a thread of its own (audio) writes them itself while the
// writer is idle, saving the wake of the connection's thread for every batch. The owner's events
// run on the queue, from inside the write's completion.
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
#include "host/runtime/SendScheduler.h"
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
        // Any thread: what the channels that want more may keep queued together (unset: the
        // droppable threshold), and the link's drain rate in bytes/s (unset or 0: not known).
        std::function<std::int64_t()> window;
        std::function<std::int64_t()> rate;
    };

    // Droppable frames are discarded while more than `droppableThreshold` bytes wait unsent; more
    // than `maxBacklog` waiting makes `enqueue` report the client too far behind.
    FrameWriter(asio::ip::tcp::socket& socket, std::int64_t droppableThreshold,
                std::int64_t maxBacklog, Events events, BufferPool* recycled = nullptr,
                UnsentBudget* budget = nullptr);
    ~FrameWriter();

    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // One frame waiting to be written (SendScheduler.h), with the channel it was sent through.
    using Outgoing = OutgoingFrame;
    using Lane = OutgoingFrame::Lane;
    // A payload with its header beside it; the payload is not copied.
    static Outgoing framed(FrameType type, Bytes payload);
    // An already encoded frame.
    static Outgoing encoded(Bytes frame);

    enum class Queued { queued, dropped, tooFarBehind };
    // Queues `frame` behind the frames sent before it through its channel (or the connection's
    // own queue: `frame.lane` empty), where the scheduler picks it in its turn, and starts
    // writing. A droppable frame is dropped while the count is over the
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
    // Drops the drain waiters and every channel's: nothing more will drain for them.
    void dropWaiters();

    // A channel's share of the link. Any thread: what it may keep queued (an equal part of the
    // window among the channels that want more, counting itself, and at least kLaneFloorBytes),
    // the bytes it may still send now (none while the writer is backpressured), and the bytes
    // per second it gets while it keeps its queue full.
    static constexpr std::int64_t kLaneFloorBytes = 16 * 1024;
    std::int64_t laneWindow(const Lane& lane) const;
    std::int64_t laneRoom(const Lane& lane) const;
    std::int64_t laneRate(const Lane& lane) const;
    // Queue: runs `resume` once the lane's room is at least `bytes` (capped at its window).
    void whenRoom(const std::shared_ptr<Lane>& lane, std::int64_t bytes,
                  std::function<void()> resume);
    // Queue: the lane's channel is gone; what it queued is still written.
    void closeLane(const std::shared_ptr<Lane>& lane);
    // Queue: frames wait, here or in the lanes, or a write is in flight.
    bool hasWaitingWork() const { return !scheduler_.empty() || !out_.empty() || waitingForRoom_; }
    // Queue: lanes wait for room.
    bool hasRoomWaiters() const;
    // Queue: looks again at every waiter (the link's rate, and with it the windows, moved).
    void recheckWaiters() { notifyDrained(); }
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
    // Moves frames from the scheduler onto `out_` until it holds a write's worth.
    void fill(std::int64_t bytes);
    // Under wantingLock: the scheduler's count of lanes that want more, published for any thread.
    void publishWanting() { wanting_ = scheduler_.wanting(); }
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

    // Queue only. Who goes next, and the frames it picked, in the order they are written: a
    // write's worth at most, the front one perhaps written in part. Their count together is
    // mirrored in `queuedFrames_`.
    SendScheduler scheduler_;
    std::deque<Outgoing> out_;
    std::int64_t outBytes_ = 0; // the unwritten bytes of `out_`
    std::atomic<int> wanting_{0};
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
    std::size_t queuedFrames_ ZELTO_GUARDED_BY(directMutex_) = 0; // frames waiting to be written
    bool paused_ ZELTO_GUARDED_BY(directMutex_) = false; // for tests: socket writes held back
    // A partial direct write's rest waits for `takeHeldBack`.
    bool holding_ ZELTO_GUARDED_BY(directMutex_) = false;
    bool directEnded_ ZELTO_GUARDED_BY(directMutex_) = false; // the socket is about to go or failed
    std::vector<Outgoing> heldBack_ ZELTO_GUARDED_BY(directMutex_);
    std::atomic<int> handOvers_{0};
};

} // namespace zelto
