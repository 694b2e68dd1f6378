// The life of a client connection as a table: every state against every event, the state it moves
// to and what the connection does on the way.
#include "host/runtime/ConnectionLife.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelto {
namespace {

using S = ConnectionState;
using E = ConnectionEvent;

constexpr std::uint8_t kNothing = 0;
constexpr std::uint8_t kGraceful = kTearDown | kStartGrace | kFlush;
constexpr std::uint8_t kAbort = kTearDown | kCloseSocket;

const std::vector<S> kStates = {S::open,     S::ending, S::flushing, S::flushingToClose,
                                S::draining, S::closed};
const std::vector<E> kEvents = {E::bye,       E::end,        E::endLater,    E::abort,
                                E::peerEnded, E::writesDone, E::writeFailed, E::graceOver};

struct Row {
    S from;
    E event;
    S to;
    std::uint8_t actions;
};

// Every move that changes something; any pair not listed leaves the state as it is and does
// nothing.
const std::vector<Row> kMoves = {
    // Live: a close says bye (only while nothing is ending yet), an end flushes, an abort closes.
    {S::open, E::bye, S::flushing, kSayBye | kGraceful},
    {S::open, E::end, S::flushing, kGraceful},
    {S::open, E::endLater, S::ending, kNothing},
    {S::open, E::abort, S::closed, kAbort},
    {S::open, E::peerEnded, S::flushingToClose, kGraceful},
    {S::open, E::writeFailed, S::closed, kAbort},
    {S::ending, E::end, S::flushing, kGraceful},
    {S::ending, E::endLater, S::ending, kNothing},
    {S::ending, E::abort, S::closed, kAbort},
    {S::ending, E::peerEnded, S::flushingToClose, kGraceful},
    {S::ending, E::writeFailed, S::closed, kAbort},
    // Torn down: the queued frames go, then the send side is shut and the rest read away.
    {S::flushing, E::writesDone, S::draining, kShutdownSend | kReadOn},
    {S::flushing, E::peerEnded, S::flushingToClose, kFlush},
    {S::flushing, E::writeFailed, S::closed, kCloseSocket},
    {S::flushing, E::graceOver, S::closed, kCloseSocket},
    {S::flushingToClose, E::writesDone, S::closed, kShutdownSend | kCloseSocket},
    {S::flushingToClose, E::writeFailed, S::closed, kCloseSocket},
    {S::flushingToClose, E::graceOver, S::closed, kCloseSocket},
    {S::draining, E::peerEnded, S::closed, kCloseSocket},
    {S::draining, E::writeFailed, S::closed, kCloseSocket},
    {S::draining, E::graceOver, S::closed, kCloseSocket},
};

std::string nameOf(S from, E event) {
    return std::string(connectionStateName(from)) + " + " + std::string(connectionEventName(event));
}

TEST(ConnectionLifeTest, EveryStateAndEventMovesAsTheTableSays) {
    for (const auto from : kStates)
        for (const auto event : kEvents) {
            ConnectionStep expected{from, kNothing};
            for (const auto& row : kMoves)
                if (row.from == from && row.event == event)
                    expected = {row.to, row.actions};
            const auto step = connectionStep(from, event);
            EXPECT_EQ(connectionStateName(step.to), connectionStateName(expected.to))
                << nameOf(from, event);
            EXPECT_EQ(step.actions, expected.actions) << nameOf(from, event);
        }
}

TEST(ConnectionLifeTest, TheTeardownIsMadeOnceWhateverTheOrderOfEvents) {
    // Every order of the events, from every state: the handler is told at most once, a connection
    // torn down is never live again, and the close grace alone brings it to closed.
    auto events = kEvents;
    std::sort(events.begin(), events.end());
    do {
        for (const auto from : kStates) {
            int teardowns = 0;
            auto state = from;
            for (const auto event : events) {
                const auto step = connectionStep(state, event);
                teardowns += step.has(kTearDown) ? 1 : 0;
                ASSERT_TRUE(isLive(state) || !isLive(step.to)) << nameOf(state, event);
                state = step.to;
            }
            ASSERT_LE(teardowns, 1) << connectionStateName(from);
            ASSERT_EQ(teardowns > 0 || !isLive(from), !isLive(state)) << connectionStateName(from);
        }
    } while (std::next_permutation(events.begin(), events.end()));
    for (const auto state : kStates) {
        if (!isLive(state)) {
            EXPECT_EQ(connectionStep(state, E::graceOver).to, S::closed)
                << connectionStateName(state);
        }
    }
    EXPECT_TRUE(isLive(S::open));
    EXPECT_TRUE(isLive(S::ending));
}

TEST(ConnectionLifeTest, AGracefulEndWithAQuietPeerGoesFromOpenToClosedInOrder) {
    // end, the queue written, then the peer's end: each move and its actions in turn.
    auto step = connectionStep(S::open, E::end);
    EXPECT_EQ(step, (ConnectionStep{S::flushing, kGraceful}));
    step = connectionStep(step.to, E::writesDone);
    EXPECT_EQ(step, (ConnectionStep{S::draining, kShutdownSend | kReadOn}));
    step = connectionStep(step.to, E::peerEnded);
    EXPECT_EQ(step, (ConnectionStep{S::closed, kCloseSocket}));
}

} // namespace
} // namespace zelto
