/*
 * Implements the deficit round robin. push files each frame in the own queue or its lane, and a
 * lane with frames joins the round. take moves own frames first, then lanes in turn, charging each
 * frame's bytes to its lane's credit. lanes_ holds lanes for their waiters until close and
 * forgetClosed let a closed lane go, once it is out of the round.
 */
#include "host/runtime/SendScheduler.h"

#include <algorithm>

namespace zelto {

// Example: a drain rate of 1,000,000 bytes/s gives 1,000,000 * 10,000 / 1,000,000 = 10,000 bytes.
// A rate of 100,000 gives 1,000, which is raised to 4,096.
std::int64_t SendScheduler::quantumFor(std::int64_t drainRate) {
    if (drainRate <= 0)
        return kUnknownRateQuantum;
    return std::clamp(drainRate * kQuantumMicros / 1'000'000, kMinQuantum, kMaxQuantum);
}

// Each frame holds a shared_ptr to its own lane. Clearing the frames removes those
// self-references, so the lanes can be freed with lanes_.
SendScheduler::~SendScheduler() {
    for (auto& lane : lanes_) {
        lane->frames.clear();
        lane->waiters.clear();
    }
}

void SendScheduler::keep(const std::shared_ptr<Lane>& lane) {
    if (lane->known)
        return;
    lane->known = true;
    lanes_.push_back(lane);
}

void SendScheduler::enterRound(const std::shared_ptr<Lane>& lane) {
    if (lane->inRound)
        return;
    lane->inRound = true;
    lane->inTurn = false;
    round_.push_back(lane);
}

void SendScheduler::push(OutgoingFrame frame) {
    ++frames_;
    if (!frame.lane) {
        own_.push_back(std::move(frame));
        return;
    }
    auto lane = frame.lane;
    keep(lane);
    lane->frames.push_back(std::move(frame));
    enterRound(lane);
}

std::int64_t SendScheduler::take(std::deque<OutgoingFrame>& out, std::int64_t bytes,
                                 std::size_t maxFrames) {
    std::int64_t moved = 0;
    std::size_t count = 0;
    // The first frame is always moved, even if it is larger than `bytes`. With bytes = 0 and
    // maxFrames = 5, exactly one frame moves.
    const auto more = [&] { return count < maxFrames && (count == 0 || moved < bytes); };
    const auto move = [&](std::deque<OutgoingFrame>& from) {
        moved += static_cast<std::int64_t>(from.front().size());
        out.push_back(std::move(from.front()));
        from.pop_front();
        --frames_;
        ++count;
    };
    while (!own_.empty() && more())
        move(own_);
    while (!round_.empty() && more()) {
        auto& lane = *round_.front();
        if (!lane.inTurn) {
            // Credit is granted once, at the start of a turn. inTurn keeps a take that stopped
            // mid-turn from granting it again on the next call.
            lane.inTurn = true;
            lane.credit += quantum_;
        }
        // Example: with credit 100, a 1,500-byte frame still goes and leaves -1,400. The next turn
        // with quantum 4,096 starts at 2,696.
        if (lane.credit > 0 && !lane.frames.empty()) {
            const auto size = static_cast<std::int64_t>(lane.frames.front().size());
            move(lane.frames);
            lane.credit -= size;
            continue;
        }
        // The turn is over: the lane goes to the back of the round, or out of it when it has
        // nothing more (an idle lane keeps no credit, nor a debt older than its frames).
        auto done = std::move(round_.front());
        round_.pop_front();
        done->inTurn = false;
        if (done->frames.empty()) {
            done->inRound = false;
            // Positive credit is dropped and debt is kept, so leaving the round neither banks
            // bytes nor forgives an overdraft.
            done->credit = std::min<std::int64_t>(done->credit, 0);
        } else {
            round_.push_back(std::move(done));
        }
    }
    // A lane whose turn emptied it leaves the round now, so it counts as wanting no more.
    if (!round_.empty() && round_.front()->frames.empty()) {
        auto done = std::move(round_.front());
        round_.pop_front();
        done->inTurn = false;
        done->inRound = false;
        done->credit = std::min<std::int64_t>(done->credit, 0);
    }
    return moved;
}

void SendScheduler::close(const std::shared_ptr<Lane>& lane) {
    lane->closed = true;
    lane->waiters.clear();
    forgetClosed();
}

int SendScheduler::wanting() const {
    int count = 0;
    for (const auto& lane : lanes_)
        if (lane->inRound || (!lane->waiters.empty() && !lane->closed))
            ++count;
    return count;
}

void SendScheduler::clear() {
    const auto drop = [](std::deque<OutgoingFrame>& frames) {
        // Dropped bytes never reach the kernel, so they come off the lane's queued count.
        for (auto& frame : frames)
            if (frame.lane)
                frame.lane->queued -= static_cast<std::int64_t>(frame.size());
        frames.clear();
    };
    drop(own_);
    for (auto& lane : lanes_) {
        drop(lane->frames);
        lane->inRound = lane->inTurn = false;
        lane->credit = 0;
    }
    round_.clear();
    frames_ = 0;
    forgetClosed();
}

void SendScheduler::forgetClosed() {
    std::erase_if(lanes_, [](const std::shared_ptr<Lane>& lane) {
        // A closed lane still in the round has frames left to write; it is forgotten on a later
        // call.
        if (!lane->closed || lane->inRound)
            return false;
        // Cleared so that keep would add the lane again.
        lane->known = false;
        return true;
    });
}

} // namespace zelto
