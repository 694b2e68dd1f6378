#include "host/runtime/ConnectionRegistry.h"

#include <algorithm>
#include <utility>

namespace zelto {

ConnectionRegistry::Admission
ConnectionRegistry::add(Connection connection, const std::string& source, Clock::time_point now) {
    const ID id = connection.get();
    const auto decision = waiting_.admit(id, source, now);
    Admission admission{decision.admitted, nullptr, decision.cause};
    if (!decision.admitted)
        return admission;
    Entry entry;
    entry.connection = std::move(connection);
    entries_.emplace(id, std::move(entry));
    if (decision.evicted) {
        const auto it = entries_.find(static_cast<ID>(*decision.evicted));
        if (it != entries_.end())
            admission.evicted = it->second.connection;
    }
    return admission;
}

ConnectionRegistry::Admission ConnectionRegistry::helloReceived(ID id) {
    Admission admission;
    const auto it = entries_.find(id);
    if (it == entries_.end())
        return admission;
    waiting_.advance(id);
    const auto claim = it->second.connection->deviceClaim();
    if (!claim || !claim->paired)
        return admission;
    if (const auto evicted = waiting_.vouch(id, claim->deviceID)) {
        admission.cause = WaitingRoom::Cause::deviceFull;
        if (const auto victim = entries_.find(static_cast<ID>(*evicted)); victim != entries_.end())
            admission.evicted = victim->second.connection;
    }
    return admission;
}

bool ConnectionRegistry::authenticate(ID id, std::vector<Connection>& dismissed) {
    const auto it = entries_.find(id);
    if (it == entries_.end())
        return false;
    waiting_.proven(id);
    auto& entry = it->second;
    entry.authenticated = true;
    entry.order = nextOrder_++;
    const auto claim = entry.connection->deviceClaim();
    entry.device = claim ? claim->deviceID : std::string();
    if (entry.device.empty())
        return true;
    std::vector<Entry*> same;
    for (auto& [other, e] : entries_)
        if (e.authenticated && !e.dismissed && e.device == entry.device)
            same.push_back(&e);
    if (same.size() <= maxPerDevice_)
        return true;
    std::sort(same.begin(), same.end(),
              [](const Entry* a, const Entry* b) { return a->order < b->order; });
    for (std::size_t i = 0; i < same.size() - maxPerDevice_; ++i) {
        same[i]->dismissed = true;
        dismissed.push_back(same[i]->connection);
    }
    return true;
}

void ConnectionRegistry::remove(ID id, Clock::time_point now) {
    entries_.erase(id);
    waiting_.ended(id, now);
}

void ConnectionRegistry::clear() {
    entries_.clear();
    waiting_.clear();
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
        closing_.push_back(entry.connection->transportLife());
    }
    return list;
}

bool ConnectionRegistry::closingDone() {
    std::erase_if(closing_, [](const auto& weak) { return weak.expired(); });
    return closing_.empty();
}

} // namespace zelto
