#include "host/base/WaitingRoom.h"

#include <tuple>

namespace zelto {

namespace {

// Sources remembered as penalized; a crowd of more distinct sources than this is past what the
// marks are for (by then the room's own limits decide), so further marks wait for old ones to
// expire rather than grow the map.
constexpr std::size_t kMaxPenalties = 65536;

} // namespace

WaitingRoom::Admission WaitingRoom::admit(Key key, const std::string& source,
                                          Clock::time_point now) {
    Admission admission;
    const bool sourceFull = fromSource(source) >= limits_.perSource;
    const bool roomFull = inRoom_ >= limits_.total;
    if (refuses(source, now)) {
        // Making room for it would only let a source that keeps failing take turns with others.
        admission.admitted = false;
        admission.cause = Cause::penalized;
        return admission;
    }
    if (sourceFull) {
        admission.evicted = pick(&source, now);
        admission.cause = Cause::sourceFull;
    } else if (roomFull) {
        admission.evicted = pick(nullptr, now);
        admission.cause = Cause::roomFull;
    }
    if (admission.evicted) {
        admission.evictedSource = waiting_.at(*admission.evicted).source;
        remove(*admission.evicted, true, now);
    } else {
        admission.cause = Cause::none;
    }
    if (waiting_.emplace(key, Entry{source, {}, nextOrder_++, false}).second) {
        ++perSource_[source];
        ++inRoom_;
    }
    return admission;
}

bool WaitingRoom::refuses(const std::string& source, Clock::time_point now) const {
    return (fromSource(source) >= limits_.perSource || inRoom_ >= limits_.total) &&
           penalized(source, now);
}

void WaitingRoom::advance(Key key) {
    if (auto it = waiting_.find(key); it != waiting_.end())
        it->second.advanced = true;
}

std::optional<WaitingRoom::Key> WaitingRoom::vouch(Key key, const std::string& device) {
    auto it = waiting_.find(key);
    if (it == waiting_.end() || !it->second.device.empty() || device.empty())
        return std::nullopt;
    std::optional<Key> evicted;
    if (forDevice(device) >= limits_.perDevice) {
        evicted = oldestOfDevice(device);
        // Its source is not marked: the newer claim may be the same device trying again.
        if (evicted)
            remove(*evicted, false, {});
        it = waiting_.find(key);
    }
    auto count = perSource_.find(it->second.source);
    if (count != perSource_.end() && --count->second == 0)
        perSource_.erase(count);
    --inRoom_;
    it->second.device = device;
    it->second.advanced = true;
    ++perDevice_[device];
    return evicted;
}

void WaitingRoom::proven(Key key) {
    remove(key, false, {});
}

void WaitingRoom::ended(Key key, Clock::time_point now) {
    remove(key, true, now);
}

void WaitingRoom::clear() {
    waiting_.clear();
    perSource_.clear();
    perDevice_.clear();
    penalties_.clear();
    inRoom_ = 0;
}

std::size_t WaitingRoom::fromSource(const std::string& source) const {
    const auto it = perSource_.find(source);
    return it == perSource_.end() ? 0 : it->second;
}

std::size_t WaitingRoom::forDevice(const std::string& device) const {
    const auto it = perDevice_.find(device);
    return it == perDevice_.end() ? 0 : it->second;
}

bool WaitingRoom::penalized(const std::string& source, Clock::time_point now) const {
    const auto it = penalties_.find(source);
    return it != penalties_.end() && it->second > now;
}

std::optional<WaitingRoom::Key> WaitingRoom::pick(const std::string* source,
                                                  Clock::time_point now) const {
    // Smallest rank goes first: penalized, holding the most, not advanced, oldest.
    using Rank = std::tuple<bool, std::size_t, bool, std::uint64_t>;
    std::optional<Key> best;
    Rank bestRank{};
    for (const auto& [key, entry] : waiting_) {
        if (!entry.device.empty() || (source && entry.source != *source))
            continue;
        const Rank rank{!penalized(entry.source, now), limits_.total - fromSource(entry.source),
                        entry.advanced, entry.order};
        if (!best || rank < bestRank) {
            best = key;
            bestRank = rank;
        }
    }
    return best;
}

std::optional<WaitingRoom::Key> WaitingRoom::oldestOfDevice(const std::string& device) const {
    std::optional<Key> best;
    std::uint64_t bestOrder = 0;
    for (const auto& [key, entry] : waiting_) {
        if (entry.device != device)
            continue;
        if (!best || entry.order < bestOrder) {
            best = key;
            bestOrder = entry.order;
        }
    }
    return best;
}

void WaitingRoom::remove(Key key, bool penalizeSource, Clock::time_point now) {
    auto it = waiting_.find(key);
    if (it == waiting_.end())
        return;
    if (penalizeSource)
        penalize(it->second.source, now);
    if (it->second.device.empty()) {
        auto count = perSource_.find(it->second.source);
        if (count != perSource_.end() && --count->second == 0)
            perSource_.erase(count);
        --inRoom_;
    } else {
        auto count = perDevice_.find(it->second.device);
        if (count != perDevice_.end() && --count->second == 0)
            perDevice_.erase(count);
    }
    waiting_.erase(it);
}

void WaitingRoom::penalize(const std::string& source, Clock::time_point now) {
    if (penalties_.size() >= kMaxPenalties && !penalties_.contains(source)) {
        std::erase_if(penalties_, [now](const auto& mark) { return mark.second <= now; });
        if (penalties_.size() >= kMaxPenalties)
            return;
    }
    penalties_[source] = now + limits_.penalty;
}

} // namespace zelto
