#include "host/base/WaitingRoom.h"

#include <algorithm>
#include <tuple>

namespace zelto {

std::optional<WaitingRoom::Key> WaitingRoom::admit(Key key, const std::string& peer) {
    std::optional<Key> victim;
    if (fromPeer(peer) >= perPeer_) {
        victim = pick(&peer, 0);
    } else if (waiting_.size() >= total_) {
        std::size_t most = 0;
        for (const auto& [address, count] : perPeerCount_)
            most = std::max(most, count);
        victim = pick(nullptr, most);
    }
    if (victim)
        leave(*victim);
    if (waiting_.emplace(key, Entry{peer, nextOrder_++, false}).second)
        ++perPeerCount_[peer];
    return victim;
}

void WaitingRoom::advance(Key key) {
    if (auto it = waiting_.find(key); it != waiting_.end())
        it->second.advanced = true;
}

void WaitingRoom::leave(Key key) {
    auto it = waiting_.find(key);
    if (it == waiting_.end())
        return;
    auto count = perPeerCount_.find(it->second.peer);
    if (count != perPeerCount_.end() && --count->second == 0)
        perPeerCount_.erase(count);
    waiting_.erase(it);
}

std::size_t WaitingRoom::fromPeer(const std::string& peer) const {
    const auto it = perPeerCount_.find(peer);
    return it == perPeerCount_.end() ? 0 : it->second;
}

std::optional<WaitingRoom::Key> WaitingRoom::pick(const std::string* peer, std::size_t most) const {
    std::optional<Key> best;
    std::tuple<bool, std::uint64_t> bestRank{};
    for (const auto& [key, entry] : waiting_) {
        if (peer ? entry.peer != *peer : fromPeer(entry.peer) != most)
            continue;
        const std::tuple<bool, std::uint64_t> rank{entry.advanced, entry.order};
        if (!best || rank < bestRank) {
            best = key;
            bestRank = rank;
        }
    }
    return best;
}

} // namespace zelto
