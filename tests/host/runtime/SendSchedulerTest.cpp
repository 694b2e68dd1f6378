// Who sends next, as pure logic: the connection's own frames first, channels by turns of a
// quantum, so two full channels share the bytes evenly, a channel that was idle waits behind no
// more than one turn of the others, a channel that wants little gets all of it, and frames of one
// channel (a message after its chunks among them) keep their order.
#include "host/runtime/SendScheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace zelto {
namespace {

using Kind = SinkChannel::Kind;
using Lane = SendScheduler::Lane;

// A frame of `size` bytes through `lane` (none: the connection's own), its first byte `tag`.
OutgoingFrame frame(const std::shared_ptr<Lane>& lane, std::size_t size, std::uint8_t tag = 0) {
    OutgoingFrame out;
    out.body = Bytes(size, tag);
    out.body[0] = tag;
    out.lane = lane;
    return out;
}

// Takes writes of `write` bytes until `total` were taken; the bytes each lane got.
std::map<const Lane*, std::int64_t> share(SendScheduler& scheduler, std::int64_t write,
                                          std::int64_t total) {
    std::map<const Lane*, std::int64_t> got;
    std::int64_t taken = 0;
    while (taken < total && !scheduler.empty()) {
        std::deque<OutgoingFrame> out;
        scheduler.take(out, write, 64);
        for (const auto& f : out) {
            got[f.lane.get()] += static_cast<std::int64_t>(f.size());
            taken += static_cast<std::int64_t>(f.size());
        }
    }
    return got;
}

TEST(SendScheduler, TwoFullChannelsEachGetAboutHalfTheBytes) {
    struct Case {
        const char* what;
        std::size_t sizeA, sizeB; // frame sizes of each channel
        std::int64_t quantum, write;
    };
    const Case cases[] = {
        {"equal chunks", 16 * 1024, 16 * 1024, 4 * 1024, 8 * 1024},
        {"large chunks beside small terminal frames", 256 * 1024, 4 * 1024, 64 * 1024, 64 * 1024},
        {"frames larger than a write", 100 * 1024, 1500, 12 * 1024, 16 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SendScheduler scheduler;
        scheduler.setQuantum(c.quantum);
        auto a = std::make_shared<Lane>(Kind::bulk);
        auto b = std::make_shared<Lane>(Kind::watched);
        constexpr std::int64_t kQueued = 8 << 20;
        // A queued first, all of it: a single queue would send B only after.
        for (std::int64_t q = 0; q < kQueued; q += static_cast<std::int64_t>(c.sizeA))
            scheduler.push(frame(a, c.sizeA));
        for (std::int64_t q = 0; q < kQueued; q += static_cast<std::int64_t>(c.sizeB))
            scheduler.push(frame(b, c.sizeB));
        constexpr std::int64_t kTaken = 4 << 20;
        const auto got = share(scheduler, c.write, kTaken);
        const auto slack = static_cast<std::int64_t>(c.quantum + std::max(c.sizeA, c.sizeB));
        EXPECT_NEAR(got.at(a.get()), kTaken / 2, slack);
        EXPECT_NEAR(got.at(b.get()), kTaken / 2, slack);
        EXPECT_EQ(scheduler.wanting(), 2);
    }
}

TEST(SendScheduler, AnIdleChannelsFrameWaitsForOneTurnOfTheBulkQueuedBeforeIt) {
    for (const std::size_t chunk : {16u * 1024, 256u * 1024}) {
        SCOPED_TRACE(chunk);
        SendScheduler scheduler;
        scheduler.setQuantum(SendScheduler::quantumFor(125'000)); // 1 Mbit/s
        auto bulk = std::make_shared<Lane>(Kind::bulk);
        auto terminal = std::make_shared<Lane>(Kind::watched);
        for (int i = 0; i < 64; ++i)
            scheduler.push(frame(bulk, chunk));
        // The bulk is in its turn already when the terminal prints.
        std::deque<OutgoingFrame> out;
        scheduler.take(out, 1, 64);
        scheduler.push(frame(terminal, 200, 7));
        std::int64_t before = 0;
        bool seen = false;
        while (!seen && !scheduler.empty()) {
            out.clear();
            scheduler.take(out, 1, 64);
            for (const auto& f : out) {
                if (f.lane == terminal) {
                    seen = true;
                    break;
                }
                before += static_cast<std::int64_t>(f.size());
            }
        }
        ASSERT_TRUE(seen);
        // What the bulk's turn had left: its credit, which one frame may overdraw.
        EXPECT_LE(before, scheduler.quantum() + static_cast<std::int64_t>(chunk));
    }
}

TEST(SendScheduler, OwnFramesGoFirstAndAChannelThatWantsLittleGetsAllOfIt) {
    SendScheduler scheduler;
    scheduler.setQuantum(4096);
    auto bulk = std::make_shared<Lane>(Kind::bulk);
    auto agent = std::make_shared<Lane>(Kind::watched);
    for (int i = 0; i < 256; ++i)
        scheduler.push(frame(bulk, 16 * 1024));
    // Each write takes 32 KiB; the agent prints 2 KiB before each: a sixteenth of the link.
    for (int round = 0; round < 100; ++round) {
        scheduler.push(frame(agent, 2048, static_cast<std::uint8_t>(round)));
        scheduler.push(frame(nullptr, 40, 0xEE)); // a pong
        std::deque<OutgoingFrame> out;
        scheduler.take(out, 32 * 1024, 64);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front().lane, nullptr) << "the pong waited in round " << round;
        int agentFrames = 0;
        for (const auto& f : out)
            agentFrames += f.lane == agent ? 1 : 0;
        // All it printed left in the write that followed.
        EXPECT_EQ(agentFrames, 1) << "round " << round;
    }
}

TEST(SendScheduler, FramesOfAChannelKeepTheirOrderAndItsEndComesAfterThem) {
    SendScheduler scheduler;
    scheduler.setQuantum(4096);
    auto a = std::make_shared<Lane>(Kind::bulk);
    auto b = std::make_shared<Lane>(Kind::bulk);
    for (std::uint8_t i = 0; i < 50; ++i) {
        scheduler.push(frame(a, 1000 + i * 97, i));
        scheduler.push(frame(b, 3000 - i * 13, i));
    }
    scheduler.push(frame(a, 60, 0xDD)); // a's end, sent through its channel
    std::map<const Lane*, std::vector<std::uint8_t>> order;
    while (!scheduler.empty()) {
        std::deque<OutgoingFrame> out;
        scheduler.take(out, 5000, 3);
        for (const auto& f : out)
            order[f.lane.get()].push_back(f.body[0]);
    }
    std::vector<std::uint8_t> expected;
    for (std::uint8_t i = 0; i < 50; ++i)
        expected.push_back(i);
    EXPECT_EQ(order[b.get()], expected);
    expected.push_back(0xDD);
    EXPECT_EQ(order[a.get()], expected);
    EXPECT_EQ(scheduler.wanting(), 0);
}

TEST(SendScheduler, AClosedChannelIsLetGoOnlyOnceItsFramesAreTaken) {
    SendScheduler scheduler;
    auto lane = std::make_shared<Lane>(Kind::bulk);
    scheduler.push(frame(lane, 100));
    scheduler.close(lane);
    ASSERT_EQ(scheduler.lanes().size(), 1u);
    std::deque<OutgoingFrame> out;
    scheduler.take(out, 1000, 64);
    ASSERT_EQ(out.size(), 1u);
    scheduler.forgetClosed();
    EXPECT_TRUE(scheduler.lanes().empty());
}

TEST(SendScheduler, TheQuantumFollowsTheRateWithinItsBounds) {
    struct Case {
        std::int64_t rate, quantum;
    };
    const Case cases[] = {
        {0, SendScheduler::kUnknownRateQuantum},
        {125'000, SendScheduler::kMinQuantum},     // 1 Mbit/s: 10 ms is 1,250 bytes
        {1'250'000, 12'500},                       // 10 Mbit/s
        {125'000'000, SendScheduler::kMaxQuantum}, // 1 Gbit/s
    };
    for (const auto& c : cases)
        EXPECT_EQ(SendScheduler::quantumFor(c.rate), c.quantum) << c.rate;
}

} // namespace
} // namespace zelto
