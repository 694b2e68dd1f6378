#include "host/runtime/ConnectionRegistry.h"

#include <algorithm>
#include <utility>

namespace zelto {

ConnectionRegistry::Admission ConnectionRegistry::admit(const WaitingRoom::Source& source,
                                                        bool proven, Clock::time_point now) {
    Admission admission{waiting_.admit(source, proven, now), nullptr};
    if (admission.decision.evicted)
        if (const auto it = entries_.find(static_cast<ID>(*admission.decision.evicted));
            it != entries_.end())
            admission.evicted = it->second.connection;
    return admission;
}

void ConnectionRegistry::add(Connection connection, const WaitingRoom::Source& source, bool proven,
                             Clock::time_point now) {
    const ID id = connection.get();
    waiting_.enter(id, source, proven, now);
    Entry entry;
    entry.connection = std::move(connection);
    entries_.emplace(id, std::move(entry));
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
    const auto it = entries_.find(id);
    const bool fault = it != entries_.end() && it->second.connection->faulted();
    if (it != entries_.end())
        entries_.erase(it);
    waiting_.ended(id, fault, now);
}

void ConnectionRegistry::clear() {
    entries_.clear();
    waiting_.clear();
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
