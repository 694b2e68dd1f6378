/*
 * Queues frames for one TCP socket, counts their unsent bytes (against the shared UnsentBudget
 * when one is given) and writes them in batches of at most 64 frames. Frames enter through enqueue
 * into the SendScheduler, each possibly on a channel's Lane; fill moves a share of them into out_,
 * pump starts one async_write of out_ within the room that events_.room allows, and onWritten
 * drops what was written and pumps again. writeNow lets another thread send at once with sendmsg
 * while the writer is idle; a partial send is held back until takeHeldBack puts its rest at the
 * front of out_. Lanes and drain waiters are resumed by notifyDrained. The state shared with
 * direct writers (out_, writing_, paused_, holding_, heldBack_, queuedFrames_, directEnded_) is
 * read and written under directMutex_.
 */
#include "host/runtime/FrameWriter.h"

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace zelto {

namespace {

// Frames gathered into one socket write.
constexpr std::size_t kMaxFramesPerWrite = 64;
// Bytes the scheduler hands the writer at a time, in quanta and at least: what a write takes
// when the link's measure sets no smaller room. A frame of a channel that was idle waits behind
// no more than this and a turn of each other channel.
constexpr std::int64_t kFillQuanta = 4;
// With fill's target of min(room, max(kFillQuanta * quantum, kMinFillBytes)): a 16 KiB quantum
// gives max(64 KiB, 256 KiB), so a 1 MiB room takes 256 KiB.
constexpr std::int64_t kMinFillBytes = 256 * 1024;

} // namespace

FrameWriter::FrameWriter(asio::ip::tcp::socket& socket, std::int64_t droppableThreshold,
                         std::int64_t maxBacklog, Events events, BufferPool* recycled,
                         UnsentBudget* budget)
    : socket_(socket), droppableThreshold_(droppableThreshold), maxBacklog_(maxBacklog),
      events_(std::move(events)), recycled_(recycled), budget_(budget),
      roomTimer_(socket.get_executor()) {}

FrameWriter::~FrameWriter() {
    count(-outstandingBytes_.load()); // what never left no longer counts against the host
}

// Positive bytes are added and negative ones released, both in the budget and in
// outstandingBytes_; the new total is returned, and callers use it for peakBacklog_.
std::int64_t FrameWriter::count(std::int64_t bytes) {
    if (budget_)
        budget_->add(bytes);
    return outstandingBytes_ += bytes;
}

// The header is built from the type and the payload's size, and headerSize tells writers how many
// of its bytes go out before the body.
FrameWriter::Outgoing FrameWriter::framed(FrameType type, Bytes payload) {
    Outgoing out;
    out.header = encodeFrameHeader(type, payload.size());
    out.headerSize = kFrameHeaderSize;
    out.body = std::move(payload);
    return out;
}

// Holds bytes that already carry their framing, such as the rest of a partly sent frame built in
// writeNow, which may begin inside a header.
FrameWriter::Outgoing FrameWriter::encoded(Bytes frame) {
    Outgoing out;
    out.body = std::move(frame);
    return out;
}

// Returns dropped, tooFarBehind or queued. An announced frame was already counted and added to its
// lane, so neither is done again. With `more` set the caller hands over further frames and the
// pump waits for the last one, so they can leave in one write.
FrameWriter::Queued FrameWriter::enqueue(Outgoing frame, bool droppable, bool announced,
                                         bool more) {
    const auto size = static_cast<std::int64_t>(frame.size());
    // The test comes before the frame is counted, so the frame that carries the total past the
    // threshold is still sent.
    if (droppable && !announced && backpressured()) {
        if (!more)
            pump(); // what the hand-over queued before this frame still goes
        return Queued::dropped;
    }
    const auto total = announced ? outstandingBytes() : count(size);
    if (frame.lane && !announced)
        frame.lane->queued += size;
    peakBacklog_ = std::max(peakBacklog_, total);
    {
        LockGuard lock(directMutex_);
        scheduler_.push(std::move(frame));
        // Kept under the lock so that busy() on another thread sees the frames both in the
        // scheduler and in out_.
        queuedFrames_ = scheduler_.frames() + out_.size();
    }
    publishWanting();
    // The frame stays queued, but the writer is not pumped: what happens next is up to the caller.
    if (total > maxBacklog_)
        return Queued::tooFarBehind;
    if (!more)
        pump();
    return Queued::queued;
}

void FrameWriter::whenDrained(std::function<void()> resume) {
    whenAtMost(droppableThreshold_, std::move(resume));
}

// Checked at once, so a caller already at or under `bytes` resumes right away unless the writer is
// backpressured.
void FrameWriter::whenAtMost(std::int64_t bytes, std::function<void()> resume) {
    drainWaiters_.push_back({bytes, std::move(resume)});
    notifyDrained();
}

// The callbacks are discarded without being run.
void FrameWriter::dropWaiters() {
    drainWaiters_.clear();
    for (const auto& lane : scheduler_.lanes())
        lane->waiters.clear();
    publishWanting();
}

// The window is split among the channels that want more. With a 4 MiB window and 3 wanting, a lane
// with bytes queued gets about 1.33 MiB and an empty one 1 MiB (4 sharing); never less than
// kLaneFloorBytes.
std::int64_t FrameWriter::laneWindow(const Lane& lane) const {
    const auto window = events_.window ? events_.window() : droppableThreshold_;
    // A channel that has nothing queued yet counts itself among those that want more.
    const auto sharing = std::max(wanting_.load() + (lane.queued.load() > 0 ? 0 : 1), 1);
    return std::max(window / sharing, kLaneFloorBytes);
}

// Negative when the lane already holds more than its window.
std::int64_t FrameWriter::laneRoom(const Lane& lane) const {
    if (backpressured())
        return 0;
    return laneWindow(lane) - lane.queued.load();
}

// Zero when no rate is reported.
std::int64_t FrameWriter::laneRate(const Lane& lane) const {
    const auto rate = events_.rate ? events_.rate() : 0;
    const auto sharing = std::max(wanting_.load() + (lane.queued.load() > 0 ? 0 : 1), 1);
    return rate / sharing;
}

// On a closed lane the callback is dropped and never runs.
void FrameWriter::whenRoom(const std::shared_ptr<Lane>& lane, std::int64_t bytes,
                           std::function<void()> resume) {
    if (lane->closed)
        return;
    scheduler_.keep(lane);
    lane->waiters.push_back({bytes, std::move(resume)});
    publishWanting();
    notifyDrained();
}

void FrameWriter::closeLane(const std::shared_ptr<Lane>& lane) {
    scheduler_.close(lane);
    publishWanting();
}

bool FrameWriter::hasRoomWaiters() const {
    return std::ranges::any_of(scheduler_.lanes(),
                               [](const auto& lane) { return !lane->waiters.empty(); });
}

// The pump that follows restarts writing after a pause; pausing stops only the writes not yet
// started.
void FrameWriter::setPaused(bool paused) {
    {
        LockGuard lock(directMutex_);
        paused_ = paused;
    }
    pump();
}

// Under the lock because a direct write on another thread sets holding_ and changes out_.
bool FrameWriter::busy() const {
    LockGuard lock(directMutex_);
    return writing_ || queuedFrames_ > 0 || holding_;
}

// The quantum is recomputed from the current rate on each fill. Nothing is taken once out_ already
// holds the target bytes or 64 frames.
void FrameWriter::fill(std::int64_t bytes) {
    scheduler_.setQuantum(SendScheduler::quantumFor(events_.rate ? events_.rate() : 0));
    const auto target =
        std::min(bytes, std::max(kFillQuanta * scheduler_.quantum(), kMinFillBytes));
    if (scheduler_.empty() || outBytes_ >= target || out_.size() >= kMaxFramesPerWrite)
        return;
    std::deque<Outgoing> taken;
    // Bounded both by the bytes still missing from the target and by the frame slots left in out_.
    outBytes_ += scheduler_.take(taken, target - outBytes_, kMaxFramesPerWrite - out_.size());
    {
        LockGuard lock(directMutex_);
        for (auto& frame : taken)
            out_.push_back(std::move(frame));
    }
    publishWanting();
}

void FrameWriter::endDirectWrites() {
    LockGuard lock(directMutex_);
    directEnded_ = true;
}

// Returns refused, written or partial. MSG_DONTWAIT keeps the call from blocking, and MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE.
FrameWriter::Direct FrameWriter::writeNow(std::vector<Outgoing>& frames) {
    LockGuard lock(directMutex_);
    if (!idleLocked() || handOvers_.load() > 0 || frames.empty() ||
        frames.size() > kMaxFramesPerWrite || !socket_.is_open())
        return Direct::refused;
    // Up to two parts per frame, header and body, so 64 frames fit.
    std::array<iovec, 2 * kMaxFramesPerWrite> parts{};
    std::size_t count = 0;
    std::size_t total = 0;
    for (auto& frame : frames) {
        if (frame.headerSize > 0)
            parts[count++] = iovec{frame.header.data(), frame.headerSize};
        parts[count++] = iovec{frame.body.data(), frame.body.size()};
        total += frame.size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full socket or an error: nothing left, and the queue's own write meets the error.
    if (sent <= 0)
        return Direct::refused;
    if (static_cast<std::size_t>(sent) == total)
        return Direct::written;
    // The socket took part of a frame: its tail and the frames after it must leave next, before
    // anything else.
    auto skip = static_cast<std::size_t>(sent);
    // Example: frames A (8-byte header, 100-byte body) and B (8 + 50), 60 bytes sent. A's tail is
    // body bytes 52 to 100 (48 bytes) and is held back as an encoded frame; B follows whole.
    for (auto& frame : frames) {
        const std::size_t size = frame.size();
        if (skip >= size) {
            skip -= size;
            continue;
        }
        if (skip == 0) {
            heldBack_.push_back(std::move(frame));
            continue;
        }
        Bytes tail;
        tail.reserve(size - skip);
        if (skip < frame.headerSize)
            tail.insert(tail.end(), frame.header.begin() + static_cast<std::ptrdiff_t>(skip),
                        frame.header.begin() + static_cast<std::ptrdiff_t>(frame.headerSize));
        const std::size_t intoBody = skip > frame.headerSize ? skip - frame.headerSize : 0;
        tail.insert(tail.end(), frame.body.begin() + static_cast<std::ptrdiff_t>(intoBody),
                    frame.body.end());
        heldBack_.push_back(encoded(std::move(tail)));
        skip = 0;
    }
    // Stops pump until takeHeldBack has moved the rest into out_.
    holding_ = true;
    return Direct::partial;
}

// Held-back bytes were never counted, since direct writes bypass count, so they are counted here
// as they join the queue.
void FrameWriter::takeHeldBack() {
    std::int64_t bytes = 0;
    {
        // The rest goes into the queue under the same lock that held it back: no direct write
        // can come between.
        LockGuard lock(directMutex_);
        // Nothing is in flight while a rest is held back, and nothing was queued when it was
        // written, so the front of the queue is free.
        for (auto frame = heldBack_.rbegin(); frame != heldBack_.rend(); ++frame) {
            bytes += static_cast<std::int64_t>(frame->size());
            out_.push_front(std::move(*frame));
        }
        heldBack_.clear();
        holding_ = false;
        queuedFrames_ = scheduler_.frames() + out_.size();
    }
    if (bytes == 0)
        return;
    outBytes_ += bytes;
    peakBacklog_ = std::max(peakBacklog_, count(bytes));
    pump();
}

// Lane waiters are served before drain waiters. One is due when its lane's room reaches min(bytes,
// window), so a request larger than the window waits only for the lane to empty. Callbacks are
// gathered first and run after the walk, because they may add waiters or frames.
void FrameWriter::notifyDrained() {
    if (backpressured())
        return;
    std::vector<std::function<void()>> rooms;
    for (const auto& lane : scheduler_.lanes()) {
        if (lane->waiters.empty())
            continue;
        const auto window = laneWindow(*lane);
        const auto room = window - lane->queued.load();
        for (auto waiter = lane->waiters.begin(); waiter != lane->waiters.end();) {
            if (room >= std::min(waiter->bytes, window)) {
                rooms.push_back(std::move(waiter->resume));
                waiter = lane->waiters.erase(waiter);
            } else {
                ++waiter;
            }
        }
    }
    if (!rooms.empty()) {
        scheduler_.forgetClosed();
        publishWanting();
    }
    for (auto& resume : rooms)
        resume();
    if (drainWaiters_.empty())
        return;
    const auto unsent = outstandingBytes();
    std::vector<std::function<void()>> due;
    for (auto waiter = drainWaiters_.begin(); waiter != drainWaiters_.end();) {
        if (unsent <= waiter->atMost) {
            due.push_back(std::move(waiter->resume));
            waiter = drainWaiters_.erase(waiter);
        } else {
            ++waiter;
        }
    }
    for (auto& resume : due)
        resume();
}

// Nothing starts while a room wait is pending; its timer or socket wait calls pump again.
void FrameWriter::pump() {
    if ((out_.empty() && scheduler_.empty()) || !socket_.is_open() || waitingForRoom_)
        return;
    {
        LockGuard lock(directMutex_);
        if (writing_ || paused_ || holding_)
            return;
    }
    Room room;
    if (events_.room)
        room = events_.room();
    if (room.bytes <= 0) {
        waitForRoom(room.retryMicros);
        return;
    }
    fill(room.bytes);
    {
        // A direct write in progress finishes first; a rest it held back leaves before these.
        LockGuard lock(directMutex_);
        if (writing_ || paused_ || holding_)
            return;
        writing_ = true;
    }
    asio::async_write(socket_, nextBuffers(room.bytes),
                      [this, held = events_.hold()](std::error_code ec, std::size_t length) {
                          onWritten(ec, length);
                      });
}

// Skips the part of the front frame already written and stops at `bytes`. Example: frontWritten_
// 10, header 8, body 100, bytes 50: the header is skipped and one buffer covers body bytes 2 to
// 52.
std::vector<asio::const_buffer> FrameWriter::nextBuffers(std::int64_t bytes) const {
    std::vector<asio::const_buffer> buffers;
    const auto frames = std::min(out_.size(), kMaxFramesPerWrite);
    buffers.reserve(2 * frames);
    auto left = static_cast<std::size_t>(bytes);
    auto skip = frontWritten_;
    const auto take = [&](const std::uint8_t* data, std::size_t size) {
        const auto from = std::min(skip, size);
        skip -= from;
        const auto part = std::min(size - from, left);
        if (part > 0)
            buffers.push_back(asio::buffer(data + from, part));
        left -= part;
    };
    for (std::size_t i = 0; i < frames && left > 0; ++i) {
        const auto& frame = out_[i];
        take(frame.header.data(), frame.headerSize);
        take(frame.body.data(), frame.body.size());
    }
    return buffers;
}

// A positive retry waits on the timer; otherwise it waits until the socket is writable.
void FrameWriter::waitForRoom(std::int64_t retryMicros) {
    waitingForRoom_ = true;
    auto resume = [this, held = events_.hold()](std::error_code) {
        waitingForRoom_ = false;
        pump(); // a socket closed meanwhile writes nothing
    };
    if (retryMicros > 0) {
        roomTimer_.expires_after(std::chrono::microseconds(retryMicros));
        roomTimer_.async_wait(std::move(resume));
        return;
    }
    socket_.async_wait(asio::socket_base::wait_write, std::move(resume));
}

// Written bytes come off the front of out_ and off their lanes. A frame only partly written stays
// at the front with frontWritten_ set.
void FrameWriter::onWritten(std::error_code ec, std::size_t length) {
    std::vector<Bytes> written;
    std::int64_t bytes = 0;
    {
        LockGuard lock(directMutex_);
        writing_ = false;
        auto left = length;
        while (left > 0 && !out_.empty()) {
            auto& frame = out_.front();
            const auto rest = frame.size() - frontWritten_;
            const auto part = std::min(left, rest);
            if (frame.lane)
                frame.lane->queued -= static_cast<std::int64_t>(part);
            bytes += static_cast<std::int64_t>(part);
            left -= part;
            if (part < rest) {
                frontWritten_ += part;
                break;
            }
            frontWritten_ = 0;
            if (frame.recycle && recycled_)
                written.push_back(std::move(frame.body));
            out_.pop_front();
        }
        outBytes_ -= bytes;
        // On error every frame left is removed from its lane's count; the front one's written part
        // was already removed, so it is added back before out_ is cleared.
        if (ec) {
            for (auto& frame : out_)
                if (frame.lane)
                    frame.lane->queued -= static_cast<std::int64_t>(frame.size());
            if (!out_.empty() && out_.front().lane)
                out_.front().lane->queued += static_cast<std::int64_t>(frontWritten_);
            out_.clear();
            outBytes_ = 0;
            scheduler_.clear();
            frontWritten_ = 0;
            directEnded_ = true;
        }
        queuedFrames_ = scheduler_.frames() + out_.size();
    }
    if (ec)
        publishWanting();
    count(-bytes);
    // Bodies are recycled outside the lock.
    for (auto& body : written)
        recycled_->give(std::move(body));
    if (ec) {
        // The bytes still counted, in the scheduler or never sent, no longer count against the
        // host.
        count(-outstandingBytes_.load());
        events_.failed(ec);
        return;
    }
    pump();
    notifyDrained();
    events_.written();
}

} // namespace zelto
