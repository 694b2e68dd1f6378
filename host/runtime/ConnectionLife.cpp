/*
 * Maps a state and an event to the next state and its action bits, with the event as the outer
 * switch and the state tested inside each case. live covers open and ending; tornDown covers
 * flushing, flushingToClose and draining, the states past teardown that still hold a socket. Any
 * pair not matched returns stay, which keeps the state and sets no action bit.
 */
#include "host/runtime/ConnectionLife.h"

namespace zelto {

ConnectionStep connectionStep(ConnectionState from, ConnectionEvent event) {
    using S = ConnectionState;
    using E = ConnectionEvent;
    const ConnectionStep stay{from};
    const bool live = isLive(from);
    const bool tornDown = !live && from != S::closed;
    // A graceful end: the frames queued before go out first, within the grace.
    constexpr std::uint8_t kGraceful = kTearDown | kStartGrace | kFlush;
    switch (event) {
    case E::bye:
        // A connection already ending has its last word on its way.
        return from == S::open ? ConnectionStep{S::flushing, kSayBye | kGraceful} : stay;
    case E::end:
        return live ? ConnectionStep{S::flushing, kGraceful} : stay;
    case E::endLater:
        return live ? ConnectionStep{S::ending} : stay;
    case E::abort:
        return live ? ConnectionStep{S::closed, kTearDown | kCloseSocket} : stay;
    case E::peerEnded:
        // Nothing left to drain: the socket closes once the queued frames have gone.
        if (live)
            return {S::flushingToClose, kGraceful};
        // From flushing the teardown and grace have already run, so only kFlush is set.
        if (from == S::flushing)
            return {S::flushingToClose, kFlush};
        if (from == S::draining)
            return {S::closed, kCloseSocket};
        return stay;
    case E::writesDone:
        // flushing shuts the send side and reads on into draining; flushingToClose shuts it and
        // closes the socket at once.
        if (from == S::flushing)
            return {S::draining, kShutdownSend | kReadOn};
        if (from == S::flushingToClose)
            return {S::closed, kShutdownSend | kCloseSocket};
        return stay;
    case E::writeFailed:
        if (live)
            return {S::closed, kTearDown | kCloseSocket};
        // After teardown a failed write only closes the socket, since teardown runs once; from
        // closed nothing happens.
        return tornDown ? ConnectionStep{S::closed, kCloseSocket} : stay;
    case E::graceOver:
        return tornDown ? ConnectionStep{S::closed, kCloseSocket} : stay;
    }
    return stay;
}

std::string_view connectionStateName(ConnectionState state) {
    switch (state) {
    case ConnectionState::open:
        return "open";
    case ConnectionState::ending:
        return "ending";
    case ConnectionState::flushing:
        return "flushing";
    case ConnectionState::flushingToClose:
        return "flushingToClose";
    case ConnectionState::draining:
        return "draining";
    case ConnectionState::closed:
        return "closed";
    }
    // A value outside the listed members gets "?" rather than falling off the switch.
    return "?";
}

std::string_view connectionEventName(ConnectionEvent event) {
    switch (event) {
    case ConnectionEvent::bye:
        return "bye";
    case ConnectionEvent::end:
        return "end";
    case ConnectionEvent::endLater:
        return "endLater";
    case ConnectionEvent::abort:
        return "abort";
    case ConnectionEvent::peerEnded:
        return "peerEnded";
    case ConnectionEvent::writesDone:
        return "writesDone";
    case ConnectionEvent::writeFailed:
        return "writeFailed";
    case ConnectionEvent::graceOver:
        return "graceOver";
    }
    return "?";
}

} // namespace zelto
