/*
 * Keeps entries keyed by the session's raw pointer, each holding the shared connection and its
 * authentication facts. authenticate stamps an increasing order and reads the proven device and
 * token. It dismisses same-device entries whose token differs from currentToken, then trims the
 * rest to maxPerDevice by dismissing the lowest orders. Dismissed entries stay until remove but
 * are skipped in later counts. watchAllClosing and closingDone keep weak transport handles so the
 * owner can poll until all are released.
 */
#include "host/runtime/ConnectionRegistry.h"

#include <algorithm>
#include <utility>

namespace zelto {

void ConnectionRegistry::add(Connection connection) {
    // The key is read before the move empties connection.
    const ID id = connection.get();
    Entry entry;
    entry.connection = std::move(connection);
    entries_.emplace(id, std::move(entry));
}

bool ConnectionRegistry::authenticate(ID id, const std::optional<std::string>& currentToken,
                                      std::vector<Dismissed>& dismissed) {
    const auto it = entries_.find(id);
    if (it == entries_.end())
        return false;
    auto& entry = it->second;
    entry.authenticated = true;
    entry.order = nextOrder_++;
    const auto proven = entry.connection->provenDevice();
    entry.device = proven ? proven->deviceID.string() : std::string();
    entry.token = proven ? proven->tokenBase64 : std::string();
    // Without a proven device the entry is authenticated but is never counted or dismissed against
    // any device.
    if (entry.device.empty())
        return true;
    std::vector<Entry*> same;
    for (auto& [other, e] : entries_) {
        if (!e.authenticated || e.dismissed || e.device != entry.device)
            continue;
        // The new entry is itself in this loop, so it is dismissed when its own token is the stale
        // one.
        if (currentToken && e.token != *currentToken) {
            e.dismissed = true;
            dismissed.push_back({e.connection, Dismissal::pairedAgain});
            continue;
        }
        same.push_back(&e);
    }
    if (same.size() <= maxPerDevice_)
        return true;
    std::sort(same.begin(), same.end(),
              [](const Entry* a, const Entry* b) { return a->order < b->order; });
    // With maxPerDevice 2 and matching orders 3, 7, 9 and 12, the loop runs twice and dismisses
    // orders 3 and 7.
    for (std::size_t i = 0; i < same.size() - maxPerDevice_; ++i) {
        same[i]->dismissed = true;
        dismissed.push_back({same[i]->connection, Dismissal::tooMany});
    }
    return true;
}

void ConnectionRegistry::remove(ID id) {
    entries_.erase(id);
}

void ConnectionRegistry::clear() {
    entries_.clear();
}

ConnectionRegistry::Connection ConnectionRegistry::find(ID id) const {
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.connection;
}

std::vector<ConnectionRegistry::Connection> ConnectionRegistry::authenticated() const {
    std::vector<Connection> list;
    for (const auto& [id, entry] : entries_)
        if (entry.authenticated)
            list.push_back(entry.connection);
    return list;
}

std::vector<ConnectionRegistry::Connection> ConnectionRegistry::watchAllClosing() {
    // Expired handles are pruned first, so closing_ does not grow across repeated stops.
    std::erase_if(closing_, [](const auto& weak) { return weak.expired(); });
    std::vector<Connection> list;
    for (const auto& [id, entry] : entries_) {
        list.push_back(entry.connection);
        closing_.push_back(entry.connection->transportLife());
    }
    return list;
}

bool ConnectionRegistry::closingDone() {
    std::erase_if(closing_, [](const auto& weak) { return weak.expired(); });
    return closing_.empty();
}

} // namespace zelto
