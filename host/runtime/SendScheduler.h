#pragma once
// Who sends next on one client's connection: the one place that decides it. The connection's own
// frames (replies, pongs, the handshake, pushes, droppable audio) wait in a queue of their own
// and always go first: they are small and a person waits on each. Every channel a producer opened
// (SinkChannel: a download, a terminal's output to this watcher, the screen stream) waits in a
// lane of its own, and the lanes that have frames take turns by deficit round robin: each turn
// adds one quantum of bytes to a lane's credit and the lane hands over frames while its credit is
// above zero (the last frame may overdraw it; the debt is paid from its next turns). So while
// several lanes want more than the link drains each gets an equal share of the bytes, a lane that
// wants less gets all it asks, and a frame of a lane that was empty waits for at most one turn of
// each other lane: a quantum and one frame of each. Frames of one lane keep their order.
//
// `take` moves frames in that order onto the writer's queue of frames to write, a write's worth
// at a time; once there they leave in order, so a frame the socket took in part is finished
// before any other starts.
//
// Pure logic: no socket, no clock.
//
// Threads: used on the connection's queue only; a lane's `queued` count is an atomic read from
// any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "host/base/SinkChannel.h"
#include "kit/base/Bytes.h"
#include "kit/protocol/Frame.h"

namespace zelto {

// One frame waiting to be written: its header apart from its payload. An already encoded frame
// has no separate header.
struct OutgoingFrame {
    struct Lane;
    FrameHeader header{};
    std::size_t headerSize = 0;
    Bytes body;
    bool recycle = false; // the body goes back to the writer's pool once written
    // The channel's lane it was sent through; none for the connection's own frames.
    std::shared_ptr<Lane> lane;
    std::size_t size() const { return headerSize + body.size(); }
};

// One channel's queue.
struct OutgoingFrame::Lane {
    explicit Lane(SinkChannel::Kind kind) : kind(kind) {}
    const SinkChannel::Kind kind;
    // Any thread: the bytes sent through the channel and not yet handed to the kernel (counted
    // from the moment they are sent, before they reach the connection's queue).
    std::atomic<std::int64_t> queued{0};

    // Queue only (SendScheduler's and its writer's).
    std::deque<OutgoingFrame> frames;
    std::int64_t credit = 0;
    bool inTurn = false;  // its turn has begun and is not over
    bool inRound = false; // it has frames and a place in the round
    bool known = false;   // the scheduler holds it
    bool closed = false;  // its channel is gone: it ends once its frames are written
    struct Waiter {
        std::int64_t bytes;
        std::function<void()> resume;
    };
    std::vector<Waiter> waiters; // whenRoom
};

class SendScheduler {
public:
    using Lane = OutgoingFrame::Lane;

    // A lane's turn: this much of the link's drain rate in bytes, within the bounds.
    static constexpr std::int64_t kQuantumMicros = 10'000;
    static constexpr std::int64_t kMinQuantum = 4 * 1024;
    static constexpr std::int64_t kMaxQuantum = 256 * 1024;
    // While the rate is not known yet.
    static constexpr std::int64_t kUnknownRateQuantum = 64 * 1024;
    static std::int64_t quantumFor(std::int64_t drainRate);

    SendScheduler() = default;
    // Lets go of every frame and waiter the lanes hold (a lane's frames hold the lane).
    ~SendScheduler();
    SendScheduler(const SendScheduler&) = delete;
    SendScheduler& operator=(const SendScheduler&) = delete;

    void setQuantum(std::int64_t bytes) { quantum_ = bytes; }
    std::int64_t quantum() const { return quantum_; }

    // Queues `frame` behind the earlier frames of its lane, or of the connection's own queue.
    void push(OutgoingFrame frame);
    // Moves frames onto `out` in the order they are to be written: the own queue's first, then
    // the lanes' by turns, until `bytes` are moved (at least one frame) or `maxFrames`. Returns
    // the bytes moved.
    std::int64_t take(std::deque<OutgoingFrame>& out, std::int64_t bytes, std::size_t maxFrames);

    // A lane with waiters is kept (and counted as wanting more) while its channel lives.
    void keep(const std::shared_ptr<Lane>& lane);
    // The lane's channel is gone: it is let go once its frames have been taken.
    void close(const std::shared_ptr<Lane>& lane);

    // Frames waiting here, in all.
    std::size_t frames() const { return frames_; }
    bool empty() const { return frames_ == 0; }
    // Lanes that want more than they have been given: those with frames or a waiter.
    int wanting() const;
    // Every lane held (for their waiters).
    const std::vector<std::shared_ptr<Lane>>& lanes() const { return lanes_; }
    // Lets every frame go, and each lane's count of them; the lanes stay known.
    void clear();
    // Lets go of closed lanes without frames.
    void forgetClosed();

private:
    void enterRound(const std::shared_ptr<Lane>& lane);

    std::deque<OutgoingFrame> own_;
    std::deque<std::shared_ptr<Lane>> round_; // lanes with frames, the one in its turn first
    std::vector<std::shared_ptr<Lane>> lanes_;
    std::size_t frames_ = 0;
    std::int64_t quantum_ = kUnknownRateQuantum;
};

} // namespace zelto
