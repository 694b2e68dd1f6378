#include "host/base/WaitingRoom.h"

#include <algorithm>
#include <iterator>

namespace zelto {

namespace {

// Addresses remembered as marked; a crowd of more distinct addresses than this is past what the
// marks are for (by then the room's own limits decide), so further marks wait for old ones to
// expire rather than grow the map.
constexpr std::size_t kMaxMarks = 65536;

template <class Groups> std::size_t countOf(const Groups& groups, const std::string& name) {
    const auto it = groups.find(name);
    return it == groups.end() ? 0 : it->second.size();
}

} // namespace

WaitingRoom::Admission WaitingRoom::admit(const Source& source, bool proven,
                                          Clock::time_point now) {
    Admission admission;
    const auto evict = [&](std::optional<Key> victim, Cause cause) {
        admission.cause = cause;
        if (!victim) {
            admission.admitted = false;
            return;
        }
        admission.evicted = victim;
        admission.evictedAddress = entries_.at(*victim).source.address;
        remove(*victim);
    };
    if (proven) {
        // Never refused for an unproven one. Beyond its own share, its oldest past its turn goes;
        // a connection in its turn is never closed, so someone sharing the address (behind the
        // same router, on the same machine) cannot close a device's connection before it had its
        // turn. Nor can it keep the device out by holding every place young: the newcomer then
        // waits beside them, up to the ceiling.
        const auto it = provenByAddress_.find(source.address);
        if (it == provenByAddress_.end() || it->second.size() < limits_.perProvenAddress)
            return admission;
        if (const auto victim = evictOldest(it->second, now)) {
            evict(victim, Cause::provenAddressFull);
            return admission;
        }
        if (it->second.size() >= limits_.provenAddressCeiling)
            evict(std::nullopt, Cause::provenAddressFull);
        return admission;
    }
    advanceTurn(now);
    const bool addressFull = fromAddress(source.address) >= limits_.perAddress;
    const bool networkFull =
        !source.network.empty() && fromNetwork(source.network) >= limits_.perNetwork;
    const bool roomFull = byAge_.size() >= limits_.total;
    if ((addressFull || networkFull || roomFull) && penalized(source.address, now)) {
        admission.admitted = false;
        admission.cause = Cause::penalized;
        return admission;
    }
    if (addressFull) {
        evict(evictOldest(byAddress_.at(source.address), now), Cause::addressFull);
        return admission;
    }
    if (networkFull) {
        evict(evictOldest(byNetwork_.at(source.network), now), Cause::networkFull);
        return admission;
    }
    if (roomFull) {
        evict(evictOldest(byAge_, now), Cause::roomFull);
        return admission;
    }
    // Refused at random while most of the room is in its turn: the chance rises from nothing at
    // `earlyDrop` of the room to certain at all of it.
    const double start = limits_.earlyDrop * static_cast<double>(limits_.total);
    const double turning = static_cast<double>(byAge_.size() - pastTurn_);
    if (turning > start) {
        const double chance = (turning - start) / (static_cast<double>(limits_.total) - start);
        if (std::uniform_real_distribution<double>(0.0, 1.0)(random_) < chance) {
            admission.admitted = false;
            admission.cause = Cause::roomCrowded;
        }
    }
    return admission;
}

void WaitingRoom::enter(Key key, const Source& source, bool proven, Clock::time_point now) {
    if (entries_.contains(key))
        return;
    const Age age{now, nextOrder_++};
    entries_.emplace(key, Entry{source, age, proven});
    if (proven) {
        provenByAddress_[source.address].emplace(age, key);
        ++provenCount_;
        return;
    }
    const auto it = byAge_.emplace(age, key).first;
    if (turnStart_ == byAge_.end())
        turnStart_ = it; // the newest is always in its turn
    byAddress_[source.address].emplace(age, key);
    if (!source.network.empty())
        byNetwork_[source.network].emplace(age, key);
}

void WaitingRoom::proven(Key key) {
    remove(key);
}

void WaitingRoom::ended(Key key, bool fault, Clock::time_point now) {
    const auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    if (!it->second.proven)
        mark(it->second.source.address, fault ? limits_.faultPenalty : limits_.quietPenalty, now);
    remove(key);
}

void WaitingRoom::clear() {
    entries_.clear();
    byAge_.clear();
    turnStart_ = byAge_.end();
    pastTurn_ = 0;
    byAddress_.clear();
    byNetwork_.clear();
    provenByAddress_.clear();
    provenCount_ = 0;
    marks_.clear();
}

std::size_t WaitingRoom::inTurn(Clock::time_point now) {
    advanceTurn(now);
    return byAge_.size() - pastTurn_;
}

std::size_t WaitingRoom::fromAddress(const std::string& address) const {
    return countOf(byAddress_, address);
}

std::size_t WaitingRoom::fromNetwork(const std::string& network) const {
    return countOf(byNetwork_, network);
}

bool WaitingRoom::penalized(const std::string& address, Clock::time_point now) const {
    const auto it = marks_.find(address);
    return it != marks_.end() && it->second > now;
}

void WaitingRoom::forgetExpiredMarks(Clock::time_point now) {
    std::erase_if(marks_, [now](const auto& mark) { return mark.second <= now; });
    if (marks_.empty())
        marks_ = {};
    else
        marks_.rehash(0);
}

void WaitingRoom::advanceTurn(Clock::time_point now) {
    while (turnStart_ != byAge_.end() && pastTurn(turnStart_->first, now)) {
        ++turnStart_;
        ++pastTurn_;
    }
}

std::optional<WaitingRoom::Key> WaitingRoom::evictOldest(const std::map<Age, Key>& ages,
                                                         Clock::time_point now) {
    if (ages.empty() || !pastTurn(ages.begin()->first, now))
        return std::nullopt;
    return ages.begin()->second;
}

bool WaitingRoom::pastTurn(const Age& age, Clock::time_point now) const {
    return now - age.first >= limits_.fairTurn;
}

void WaitingRoom::remove(Key key) {
    const auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    const Entry& entry = it->second;
    const auto dropFrom = [&](auto& groups, const std::string& name) {
        const auto group = groups.find(name);
        if (group == groups.end())
            return;
        group->second.erase(entry.age);
        if (group->second.empty())
            groups.erase(group);
    };
    if (entry.proven) {
        dropFrom(provenByAddress_, entry.source.address);
        --provenCount_;
    } else {
        const auto at = byAge_.find(entry.age);
        if (at == turnStart_)
            turnStart_ = std::next(at);
        else if (turnStart_ == byAge_.end() || at->first < turnStart_->first)
            --pastTurn_;
        byAge_.erase(at);
        dropFrom(byAddress_, entry.source.address);
        if (!entry.source.network.empty())
            dropFrom(byNetwork_, entry.source.network);
    }
    entries_.erase(it);
}

void WaitingRoom::mark(const std::string& address, Clock::duration penalty, Clock::time_point now) {
    if (penalty <= Clock::duration::zero())
        return;
    if (marks_.size() >= kMaxMarks && !marks_.contains(address)) {
        std::erase_if(marks_, [now](const auto& mark) { return mark.second <= now; });
        if (marks_.size() >= kMaxMarks)
            return;
    }
    auto& until = marks_[address];
    until = std::max(until, now + penalty);
}

} // namespace zelto
