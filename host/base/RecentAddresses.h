#pragma once
// Addresses seen doing something that proves a right (the relay: sending a valid token), each
// remembered for `keep` after it last did, at most `capacity` of them (the one seen longest ago
// makes way). Memory only: the relay's proven senders need not outlive the process, since
// addresses a device proved itself from are kept on disk by ProvenAddresses.
//
// Threads: none; used on its owner's queue.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace zelto {

class RecentAddresses {
public:
    using Clock = std::chrono::steady_clock;

    RecentAddresses(std::size_t capacity, Clock::duration keep)
        : capacity_(capacity), keep_(keep) {}

    void note(const std::string& address, Clock::time_point now) {
        if (!seen_.contains(address) && seen_.size() >= capacity_) {
            auto oldest = seen_.begin();
            for (auto it = seen_.begin(); it != seen_.end(); ++it)
                if (it->second < oldest->second)
                    oldest = it;
            seen_.erase(oldest);
        }
        seen_[address] = now;
    }

    bool contains(const std::string& address, Clock::time_point now) const {
        const auto it = seen_.find(address);
        return it != seen_.end() && now - it->second < keep_;
    }

private:
    const std::size_t capacity_;
    const Clock::duration keep_;
    std::unordered_map<std::string, Clock::time_point> seen_;
};

} // namespace zelto
