#include "host/services/files/ReceivedRanges.h"

#include <algorithm>

namespace zelto {

std::optional<ReceivedRanges::Range> ReceivedRanges::unconfirmedPart(std::uint64_t from,
                                                                     std::uint64_t to) const {
    if (to <= prefix_)
        return std::nullopt;
    return Range{std::max(from, prefix_), to};
}

std::optional<ReceivedRanges::Range> ReceivedRanges::add(Range written) {
    if (written.to <= written.from)
        return std::nullopt;
    if (written.from > prefix_) {
        // A piece beyond the prefix: merged with every piece it overlaps or touches.
        std::uint64_t from = written.from;
        std::uint64_t to = written.to;
        auto it = pieces_.upper_bound(from);
        if (it != pieces_.begin() && std::prev(it)->second >= from)
            --it;
        while (it != pieces_.end() && it->first <= to) {
            from = std::min(from, it->first);
            to = std::max(to, it->second);
            it = pieces_.erase(it);
        }
        pieces_.emplace(from, to);
        return std::nullopt;
    }
    prefix_ = std::max(prefix_, written.to);
    std::optional<Range> readBack;
    // Pieces are disjoint and do not touch, so after the first one that reaches past the new
    // prefix no other can join it.
    auto it = pieces_.begin();
    while (it != pieces_.end() && it->first <= prefix_) {
        if (it->second > prefix_) {
            readBack = Range{prefix_, it->second};
            prefix_ = it->second;
        }
        it = pieces_.erase(it);
    }
    return readBack;
}

} // namespace zelto
