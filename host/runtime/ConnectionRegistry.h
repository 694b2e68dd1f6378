#pragma once
// The client connections the session port has accepted and not yet seen close: one entry per
// connection, which says whether it has authenticated. The ones not yet authenticated also wait in
// a WaitingRoom, whose limits per peer and in all make room for a newcomer by naming one to evict.
//
// Connections closed by a stop or by giving up the port stay watched (weakly) until they are gone,
// so the owner can wait for their last frames to leave.
//
// Threads: none of its own; the connection server uses it on its queue only. It calls nothing on
// the connections but the summaries (`authenticatedSummaries`), which read a published snapshot.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/base/WaitingRoom.h"
#include "host/runtime/ClientConnection.h"

namespace zelto {

class ConnectionRegistry {
public:
    using Connection = std::shared_ptr<ClientConnection>;
    using ID = const ClientConnection*;

    ConnectionRegistry(std::size_t maxWaitingPerPeer, std::size_t maxWaiting)
        : waiting_(maxWaitingPerPeer, maxWaiting) {}

    // Registers `connection` from `peer` (an address without port) as waiting to authenticate.
    // Returns the registered connection that must be evicted to make room, if one must.
    Connection add(Connection connection, const std::string& peer);
    // The connection has sent its hello (it goes after those that have not when room is made).
    void helloReceived(ID id);
    // Marks it authenticated; false (and nothing changes) when it has already left.
    bool authenticate(ID id);
    // The connection has closed. Unknown ones are ignored.
    void remove(ID id);
    // Forgets every connection without closing it (the server is going).
    void clear();

    // The authenticated connections, in registry order.
    std::vector<Connection> authenticated() const;
    // Every registered connection, now watched until it is gone: the ones about to be closed.
    std::vector<Connection> watchAllClosing();
    // Whether every watched connection is gone.
    bool closingDone();

private:
    struct Entry {
        Connection connection;
        bool authenticated = false;
    };

    std::map<ID, Entry> entries_;
    WaitingRoom waiting_;
    std::vector<std::weak_ptr<ClientConnection>> closing_;
};

} // namespace zelto
