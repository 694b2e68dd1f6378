/*
 * Carries out the transitions of the port state machine. Each event method checks the current
 * state, moves to the next state and returns the actions the connection server must perform, in
 * order. An event that does not fit the current state returns no actions. Once stopped, every
 * event returns none.
 */
#include "host/runtime/PortOwnership.h"

namespace zelto {

using enum PortAction;

// A failed listener counts as present. Without handoff it stays after its failure, so a later
// evaluate finds it and does not bind again.
bool PortOwnership::hasListener() const {
    return state_ == State::binding || state_ == State::owning || state_ == State::failed;
}

std::vector<PortAction> PortOwnership::evaluate(bool consoleSession) {
    if (stopped())
        return {};
    // Without handoff every evaluate acts as the console session: the first binds, and later ones
    // find a listener and do nothing.
    if (!handoff_)
        consoleSession = true;
    if (consoleSession) {
        if (hasListener())
            return {};
        state_ = State::binding;
        // cancelRetry comes first, so a retry still pending from waiting cannot start a second
        // bind.
        return {cancelRetry, bind};
    }
    if (!hasListener())
        return {};
    // Given up even while still binding: the owner hears "released" either way.
    state_ = State::idle;
    owns_ = false;
    return {cancelRetry, dropListener, reportReleased, closeClients};
}

std::vector<PortAction> PortOwnership::bindFailed() {
    if (stopped())
        return {};
    if (!handoff_) {
        state_ = State::idle; // the start fails; nothing retries
        return {};
    }
    state_ = State::waiting;
    return {dropListener, cancelRetry, scheduleRetry};
}

std::vector<PortAction> PortOwnership::listenerReady() {
    if (state_ != State::binding)
        return {};
    state_ = State::owning;
    // reportOwned goes out only when ownership changes, so a ready listener while ownership is
    // already reported is not reported twice.
    if (owns_)
        return {};
    owns_ = true;
    return {reportOwned};
}

std::vector<PortAction> PortOwnership::listenerFailed() {
    if (state_ != State::binding && state_ != State::owning)
        return {};
    if (!handoff_) {
        state_ = State::failed;
        return {};
    }
    std::vector<PortAction> actions;
    // reportLost only when ownership had been reported; a listener that failed before it was ready
    // just drops and schedules a retry.
    if (owns_) {
        owns_ = false;
        actions.push_back(reportLost);
    }
    state_ = State::waiting;
    actions.insert(actions.end(), {dropListener, cancelRetry, scheduleRetry});
    return actions;
}

std::vector<PortAction> PortOwnership::stop() {
    if (stopped())
        return {};
    state_ = State::stopped;
    return {cancelRetry, dropListener};
}

} // namespace zelto
