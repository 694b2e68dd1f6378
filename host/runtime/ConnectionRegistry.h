#pragma once
// The client connections the session port has accepted and not yet seen close: one entry per
// connection, which says whether it has authenticated and for which device (who waits before that
// is the listener's admission's business: a hello, whatever device it names, changes nothing
// there; only authenticating does). Rights follow the
// proof: an authenticated connection counts for the device whose proof verified, never for one a
// hello named before. One device holds at most `maxPerDevice` authenticated connections, a newer
// one closing its oldest; a device that paired again keeps only the connections that proved its
// new token.
//
// Connections closed by a stop or by giving up the port stay watched (weakly) until they are gone,
// so the owner can wait for their last frames to leave.
//
// Threads: none of its own; the connection server uses it on its queue only. It calls nothing on
// the connections but snapshots they publish (`summary`, `provenDevice`, `faulted`).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/runtime/ClientSession.h"

namespace zelto {

class ConnectionRegistry {
public:
    using Connection = std::shared_ptr<ClientSession>;
    using ID = const ClientSession*;

    explicit ConnectionRegistry(std::size_t maxPerDevice) : maxPerDevice_(maxPerDevice) {}

    // Registers `connection` as waiting to authenticate.
    void add(Connection connection);
    // Why an authenticated connection is to be closed.
    enum class Dismissal {
        tooMany,     // its device has more than its share open; this is one of the oldest
        pairedAgain, // it proved a token its device no longer holds
    };
    struct Dismissed {
        Connection connection;
        Dismissal why;
    };
    // Marks it authenticated for the device it proved itself as; false (and nothing changes) when
    // it has already left. `currentToken`: the token that device holds now (nothing when not
    // known). `dismissed` receives the connections of the same device to close: those that proved
    // another token than `currentToken` (this one too, when it did), then the oldest beyond its
    // limit.
    bool authenticate(ID id, const std::optional<std::string>& currentToken,
                      std::vector<Dismissed>& dismissed);
    // The connection has closed: it leaves the registry. Unknown ones are ignored.
    void remove(ID id);
    // Forgets every connection without closing it (the server is going).
    void clear();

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
        std::string token;       // the token it proved
        std::uint64_t order = 0; // order of authentication
    };

    std::map<ID, Entry> entries_;
    const std::size_t maxPerDevice_;
    std::uint64_t nextOrder_ = 0;
    std::vector<std::weak_ptr<const void>> closing_; // the transports of closed ones
};

} // namespace zelto
