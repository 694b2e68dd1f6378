#pragma once
// Admission at one listener, the same for the session port and the relay: every accepted
// connection is decided on before anything is spent on it (a refused one is closed here and costs
// no more than its accept), room is made for it by closing the connection the WaitingRoom names,
// and both are counted in the listener's AdmissionReport, the closed one under its own address.
// The owner then registers the newcomer with the way to close it (`enter`), and says when it proved
// itself (`proven`) or ended unproven (`ended`, a fault or not).
//
// The room is no larger than a share of the descriptors the process may open, read again at every
// accept (the limit is raised once at start, and may be lowered from outside). Once a room of a
// crowd's size has emptied by half, the memory the crowd's connections left free goes back to the
// system, and once the marks its connections left have expired, they go too.
//
// Threads: none of its own; used only on its owner's queue (the one its listener accepts on).
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/base/AdmissionReport.h"
#include "host/base/Log.h"
#include "host/base/WaitingRoom.h"

namespace zelto {

class ListenerAdmission {
public:
    using Key = WaitingRoom::Key;
    using Clock = WaitingRoom::Clock;
    // Whether a newcomer from `address` comes from an address that proved a right recently.
    using ProvenCheck = std::function<bool(const std::string& address, Clock::time_point now)>;

    // A room of at least this many that has emptied by half hands its memory back.
    static constexpr std::size_t kCrowdWorthReleasing = 256;

    struct Options {
        WaitingRoom::Limits limits;
        // The room holds at most 1/descriptorShare of the descriptors the process may open; 0
        // leaves `limits.total` as it is.
        std::size_t descriptorShare = 0;
        // Asks the owner to call `tidy` on its queue after the given time (once a crowd has
        // left); empty: marks are forgotten only as the room's own rules do.
        std::function<void(Clock::duration)> tidyLater = nullptr;
    };

    // `waitingFor` names what the connections wait for in the log ("authenticate").
    ListenerAdmission(const Logger& log, std::string waitingFor, Options options,
                      ProvenCheck proven);
    ListenerAdmission(const ListenerAdmission&) = delete;
    ListenerAdmission& operator=(const ListenerAdmission&) = delete;

    // A connection let in: where it comes from, and whether that address proved a right.
    struct Newcomer {
        WaitingRoom::Source source;
        bool proven = false;
        Clock::time_point at;
    };

    // Decides on the connection `socket` just accepted from `remote`. Refused: the socket is
    // closed and nothing is returned. Let in: the connection that made room for it has been told
    // to close, and the owner calls `enter` with the newcomer next.
    std::optional<Newcomer> admit(asio::ip::tcp::socket& socket,
                                  const asio::ip::tcp::endpoint& remote, Clock::time_point now);
    // Registers the newcomer as waiting under `key`; `evict` closes it at once when the room needs
    // its place (it runs on the owner's queue, at most once).
    void enter(Key key, const Newcomer& newcomer, std::function<void()> evict);
    // It proved itself: it leaves the room without a mark.
    void proven(Key key);
    // It closed unproven; `fault` when it failed a proof or broke the protocol (its address is
    // marked for longer). Unknown keys (proven, or closed for room) are ignored.
    void ended(Key key, bool fault, Clock::time_point now);
    // Forgets every connection and mark without closing any (the owner is going).
    void clear();
    // After a crowd: forgets the marks that have expired and hands the memory they held back.
    void tidy(Clock::time_point now);

    // Connections waiting, from proven addresses or not.
    std::size_t waiting() const { return room_.size() + room_.waitingProven(); }
    const WaitingRoom& room() const { return room_; }

private:
    // A connection has left: once a large room has emptied by half, free memory goes back.
    void left();

    WaitingRoom room_;
    AdmissionReport report_;
    const ProvenCheck provenCheck_;
    const std::size_t wantedTotal_;
    const std::size_t descriptorShare_;
    const Clock::duration faultPenalty_;
    const std::function<void(Clock::duration)> tidyLater_;
    bool tidyPending_ = false;
    std::unordered_map<Key, std::function<void()>> evictors_;
    // The most connections waiting at once since memory was last given back.
    std::size_t peak_ = 0;
};

} // namespace zelto
