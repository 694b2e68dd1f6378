#pragma once
// The life of one client connection as a table: the state it is in, the events that move it, and
// what the connection does on each move. Pure logic, no socket: ClientConnection keeps the state
// and performs the actions (ClientConnection::step), and this table is the only place that says
// which event leads where.
//
// The life, in order: open (reading, handing frames on, writing); ending (an end comes after a
// delay: nothing read is handed on, nothing more is read); then torn down, which is once: the
// handler is told, and either the socket closes at once (abort, a failed write) or the frames
// queued before are still handed to TCP (flushing), the send side is shut, and reading goes on
// until the peer closes its side (draining), within the close grace; closed at last.
#include <cstdint>
#include <string_view>

namespace zelto {

enum class ConnectionState : std::uint8_t {
    open,
    ending,          // an end is coming after a delay: nothing read is handed on
    flushing,        // torn down: the frames queued before go out, then the send side is shut
    flushingToClose, // torn down after the peer's end: the queued frames go out, then it closes
    draining,        // the send side is shut: reading on until the peer closes its side
    closed,          // the socket is closed
};

enum class ConnectionEvent : std::uint8_t {
    bye,         // close: `bye` is sent, then the connection ends as on `end`
    end,         // ends; what was queued before still goes to TCP
    endLater,    // an end is coming after a delay (the caller schedules `end`)
    abort,       // ends and closes the socket at once (abort, a client too far behind)
    peerEnded,   // the read side ended: the peer closed, or the connection failed under a read
    writesDone,  // the write queue has nothing left to hand TCP
    writeFailed, // a write failed: nothing more can be written
    graceOver,   // the close grace ran out
};

// What the connection does on a move, in this order (a bit each).
enum ConnectionAction : std::uint8_t {
    kSayBye = 1 << 0,       // `bye` onto the write queue, before the state moves
    kTearDown = 1 << 1,     // no more direct writes, drain waiters dropped; after the rest below,
                            // the video channel closed, memory given back, the handler told
    kShutdownSend = 1 << 2, // the send side is shut (the peer reads its end)
    kCloseSocket = 1 << 3,  // the socket is closed at once (and the grace timer cancelled)
    kStartGrace = 1 << 4,   // the close grace timer starts (its end is `graceOver`)
    kFlush = 1 << 5,        // `writesDone` now, if the write queue is already empty
    kReadOn = 1 << 6,       // a read is armed, to drain what the peer still sends
};

struct ConnectionStep {
    ConnectionState to;
    std::uint8_t actions = 0;
    bool has(ConnectionAction action) const { return (actions & action) != 0; }
    friend bool operator==(const ConnectionStep&, const ConnectionStep&) = default;
};

// The move `event` makes from `from`; an event a state ignores leaves it where it is, doing
// nothing.
ConnectionStep connectionStep(ConnectionState from, ConnectionEvent event);

// Before the teardown: the connection reads, and writes what it is sent.
constexpr bool isLive(ConnectionState state) {
    return state == ConnectionState::open || state == ConnectionState::ending;
}

std::string_view connectionStateName(ConnectionState state);
std::string_view connectionEventName(ConnectionEvent event);

} // namespace zelto
