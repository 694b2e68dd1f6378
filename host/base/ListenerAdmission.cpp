/*
 * Decides each accepted connection through the WaitingRoom, closes the connection the room evicts
 * by running the callback registered for its key, and gives memory back after a crowd has thinned
 * out. For each accept, `admit` runs first and the owner then calls `enter`, which stores the
 * evictor in `evictors_` and raises `peak_`. `proven` and `ended` drop the evictor and call
 * `left`, which compares the waiting count with `peak_`. `clear` empties the room and the evictors
 * without running any of them.
 */
#include "host/base/ListenerAdmission.h"

#include <algorithm>
#include <utility>

#include "host/base/AllocatorTuning.h"
#include "host/base/DescriptorBudget.h"
#include "host/base/PeerAddress.h"

namespace zelto {

ListenerAdmission::ListenerAdmission(const Logger& log, std::string waitingFor, Options options,
                                     ProvenCheck proven)
    : room_(options.limits), report_(log, std::move(waitingFor)), provenCheck_(std::move(proven)),
      wantedTotal_(options.limits.total), descriptorShare_(options.descriptorShare),
      faultPenalty_(options.limits.faultPenalty), tidyLater_(std::move(options.tidyLater)) {
    prepareMemoryRelease();
}

std::optional<ListenerAdmission::Newcomer>
ListenerAdmission::admit(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& remote,
                         Clock::time_point now) {
    const auto address = peerAddress(remote);
    // When the endpoint yields no peer address, the newcomer gets a default Source and the proven
    // check is skipped, so it is never proven.
    Newcomer newcomer{address ? admissionSource(*address) : WaitingRoom::Source{}, false, now};
    newcomer.proven = address && provenCheck_ && provenCheck_(newcomer.source.address, now);
    // Recomputed on every accept so that a descriptor limit lowered from outside shrinks the room
    // at once; with a share of 0 the total from the options stays as set.
    if (descriptorShare_ > 0)
        room_.setTotal(withinDescriptorShare(wantedTotal_, descriptorShare_));
    const auto decision = room_.admit(newcomer.source, newcomer.proven, now);
    report_.note(decision, newcomer.source.address, now);
    if (!decision.admitted) {
        std::error_code ignored;
        socket.close(ignored);
        return std::nullopt;
    }
    if (decision.evicted) {
        const auto it = evictors_.find(*decision.evicted);
        if (it != evictors_.end()) {
            // The evictor is moved out and erased before it runs, so it runs at most once, and a
            // `proven` or `ended` it causes for the same key finds nothing left to erase.
            auto evict = std::move(it->second);
            evictors_.erase(it);
            if (evict)
                evict();
        }
    }
    return newcomer;
}

void ListenerAdmission::enter(Key key, const Newcomer& newcomer, std::function<void()> evict) {
    room_.enter(key, newcomer.source, newcomer.proven, newcomer.at);
    evictors_[key] = std::move(evict);
    peak_ = std::max(peak_, waiting());
}

void ListenerAdmission::proven(Key key) {
    room_.proven(key);
    evictors_.erase(key);
    left();
}

void ListenerAdmission::ended(Key key, bool fault, Clock::time_point now) {
    room_.ended(key, fault, now);
    evictors_.erase(key);
    left();
}

void ListenerAdmission::clear() {
    room_.clear();
    evictors_.clear();
    peak_ = 0;
    tidyPending_ = false;
}

void ListenerAdmission::left() {
    // Thousands of waiting connections leave the allocator's heaps full of small free blocks
    // that no stream reuses: once a large room has emptied by half, they go back to the system.
    const auto now = waiting();
    // Example: with a peak of 1000, memory goes back once 500 wait, and `peak_` becomes 500. The
    // next release comes at 250, and `peak_` then becomes 250, below 256, so it stops there.
    if (peak_ < kCrowdWorthReleasing || now > peak_ / 2)
        return;
    peak_ = now;
    releaseFreeMemorySoon();
    if (tidyLater_ && !tidyPending_) {
        // Only one tidy request is outstanding at a time; the flag stays set until `tidy` runs or
        // `clear` resets it.
        tidyPending_ = true;
        tidyLater_(faultPenalty_ + std::chrono::seconds(1));
    }
}

void ListenerAdmission::tidy(Clock::time_point now) {
    // Cleared first, so a later crowd can ask for another tidy.
    tidyPending_ = false;
    room_.forgetExpiredMarks(now);
    releaseFreeMemorySoon();
}

} // namespace zelto
