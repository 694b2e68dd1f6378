#pragma once
// The client connections the session port has accepted and not yet seen close: one entry per
// connection, which says whether it has authenticated and for which device. The ones not yet
// authenticated also wait in a WaitingRoom, which decides who makes room for a newcomer (a hello,
// whatever device it names, changes nothing there: only authenticating does); one device holds
// at most `maxPerDevice` authenticated connections, a newer one closing its oldest.
//
// Connections closed by a stop or by giving up the port stay watched (weakly) until they are gone,
// so the owner can wait for their last frames to leave.
//
// Threads: none of its own; the connection server uses it on its queue only. It calls nothing on
// the connections but snapshots they publish (`summary`, `deviceClaim`, `faulted`).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/base/WaitingRoom.h"
#include "host/runtime/ClientSession.h"

namespace zelto {

class ConnectionRegistry {
public:
    using Connection = std::shared_ptr<ClientSession>;
    using ID = const ClientSession*;
    using Clock = WaitingRoom::Clock;

    ConnectionRegistry(WaitingRoom::Limits waiting, std::size_t maxPerDevice)
        : waiting_(waiting), maxPerDevice_(maxPerDevice) {}

    // What `admit` decided: whether the newcomer may be registered, and which registered
    // connection to evict for it (it has left the room already), with the room's reason.
    struct Admission {
        WaitingRoom::Admission decision;
        Connection evicted;
    };

    // Decides on a newcomer from `source`, `proven` when its address proved a device recently
    // (see WaitingRoom::admit). When admitted, `add` registers it next.
    Admission admit(const WaitingRoom::Source& source, bool proven, Clock::time_point now);
    // Registers `connection` as waiting to authenticate.
    void add(Connection connection, const WaitingRoom::Source& source, bool proven,
             Clock::time_point now);
    // Marks it authenticated; false (and nothing changes) when it has already left. `dismissed`
    // receives the same device's oldest authenticated connections beyond its limit, to close.
    bool authenticate(ID id, std::vector<Connection>& dismissed);
    // The connection has closed. One still waiting ended unproven (its address is marked, for
    // longer when it faulted).
    // Unknown ones are ignored.
    void remove(ID id, Clock::time_point now);
    // Forgets every connection without closing it (the server is going).
    void clear();

    // How many wait to authenticate.
    std::size_t waiting() const { return waiting_.size() + waiting_.waitingProven(); }
    // The registered connection `id`, or nothing.
    Connection find(ID id) const;
    // The authenticated connections, in registry order.
    std::vector<Connection> authenticated() const;
    // Every registered connection, now watched until its transport is gone: the ones about to be
    // closed.
    std::vector<Connection> watchAllClosing();
    // Whether every watched connection is gone.
    bool closingDone();

private:
    struct Entry {
        Connection connection;
        bool authenticated = false;
        bool dismissed = false;  // closed for a newer connection of its device, not yet gone
        std::string device;      // the authenticated device
        std::uint64_t order = 0; // order of authentication
    };

    std::map<ID, Entry> entries_;
    WaitingRoom waiting_;
    const std::size_t maxPerDevice_;
    std::uint64_t nextOrder_ = 0;
    std::vector<std::weak_ptr<const void>> closing_; // the transports of closed ones
};

} // namespace zelto
