#pragma once
// Who holds the session port, as a state machine with no socket, timer or thread: the connection
// server feeds it what happened and carries out the actions it returns, in their order.
//
// With handoff, only the host running as the console user holds the port: it binds when it is
// the console session and gives the port up (closing its clients) when it no longer is. A bind
// that fails is tried again after the retry delay. Without handoff the port is bound once at
// start; a failure is reported and nothing retries.
//
//   idle     -- evaluate(console session) -->  binding  -- ready -->  owning
//   binding/owning -- listener failed (handoff) -->  waiting (retry timer)
//   binding/owning -- listener failed (no handoff) -->  failed (the listener stays)
//   waiting  -- evaluate(console session) -->  binding
//   binding/owning -- evaluate(not the console session) -->  idle (clients closed)
//   any      -- stop -->  stopped (nothing happens after it; ownership keeps its value)
//
// `owns` is what was last reported; it is kept through stop() and, without handoff, through a
// failure, as callers of `ownsPublicPort` have always seen it.
//
// Threads: a plain value; the connection server uses it on its own queue only.
#include <vector>

namespace zelto {

enum class PortAction {
    cancelRetry,    // cancel the pending retry, if any
    dropListener,   // close and forget the current listener; withdraw its advertisement
    bind,           // make a listener and start binding it (its result comes back as an event)
    scheduleRetry,  // evaluate again after the retry delay
    reportOwned,    // log "listening on", tell the owner the port is held
    reportReleased, // log that the port was given up, tell the owner it is no longer held
    reportLost,     // tell the owner the port is no longer held (the failure was logged)
    closeClients,   // send bye to every connection and close it
};

class PortOwnership {
public:
    enum class State { idle, binding, owning, waiting, failed, stopped };

    explicit PortOwnership(bool handoff) : handoff_(handoff) {}

    // Whether this process should hold the port now: with handoff, whether it runs as the console
    // user; without, always true (the start).
    std::vector<PortAction> evaluate(bool consoleSession);
    // The listener could not be made.
    std::vector<PortAction> bindFailed();
    // The listener is bound and listening.
    std::vector<PortAction> listenerReady();
    // The current listener failed to bind, or its accept loop ended.
    std::vector<PortAction> listenerFailed();
    std::vector<PortAction> stop();

    State state() const { return state_; }
    bool owns() const { return owns_; }
    bool stopped() const { return state_ == State::stopped; }

private:
    bool hasListener() const;

    const bool handoff_;
    State state_ = State::idle;
    bool owns_ = false;
};

} // namespace zelto
