#include "host/runtime/ConnectionRegistry.h"

#include <utility>

namespace zelto {

ConnectionRegistry::Connection ConnectionRegistry::add(Connection connection,
                                                       const std::string& peer) {
    const ID id = connection.get();
    entries_.emplace(id, Entry{std::move(connection), false});
    const auto victim = waiting_.admit(id, peer);
    if (!victim)
        return nullptr;
    const auto it = entries_.find(static_cast<ID>(*victim));
    return it == entries_.end() ? nullptr : it->second.connection;
}

void ConnectionRegistry::helloReceived(ID id) {
    waiting_.advance(id);
}

bool ConnectionRegistry::authenticate(ID id) {
    const auto it = entries_.find(id);
    if (it == entries_.end())
        return false;
    it->second.authenticated = true;
    waiting_.leave(id);
    return true;
}

void ConnectionRegistry::remove(ID id) {
    entries_.erase(id);
    waiting_.leave(id);
}

void ConnectionRegistry::clear() {
    entries_.clear();
}

std::vector<ConnectionRegistry::Connection> ConnectionRegistry::authenticated() const {
    std::vector<Connection> list;
    for (const auto& [id, entry] : entries_)
        if (entry.authenticated)
            list.push_back(entry.connection);
    return list;
}

std::vector<ConnectionRegistry::Connection> ConnectionRegistry::watchAllClosing() {
    std::erase_if(closing_, [](const auto& weak) { return weak.expired(); });
    std::vector<Connection> list;
    for (const auto& [id, entry] : entries_) {
        list.push_back(entry.connection);
        closing_.push_back(entry.connection);
    }
    return list;
}

bool ConnectionRegistry::closingDone() {
    std::erase_if(closing_, [](const auto& weak) { return weak.expired(); });
    return closing_.empty();
}

} // namespace zelto
