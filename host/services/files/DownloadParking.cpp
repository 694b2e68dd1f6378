/*
 * Counts a download's chunks in flight against the shared allowance and keeps one parked resume,
 * which the next hand-over clears and runs.
 */
#include "host/services/files/DownloadParking.h"

#include <utility>

namespace zelto {

std::optional<DownloadParking::Share> DownloadParking::take(Resume resume) {
    LockGuard lock(mutex_);
    auto share = allowance_.take(inFlight_);
    if (!share) {
        parked_ = std::move(resume);
        // A later refusal replaces any resume parked before it.
        return std::nullopt;
    }
    ++inFlight_;
    return share;
}

void DownloadParking::giveBack(Share share) {
    {
        LockGuard lock(mutex_);
        --inFlight_;
    }
    // This path wakes no parked resume: only a hand-over does.
    allowance_.giveBack(share);
}

void DownloadParking::handedOver(const std::vector<Share>& shares) {
    Resume resume;
    {
        LockGuard lock(mutex_);
        inFlight_ -= shares.size();
        for (const auto share : shares)
            allowance_.giveBack(share);
        // Cleared here so it runs once, and run after unlocking so it may call take again.
        resume = std::exchange(parked_, nullptr);
    }
    if (resume)
        resume();
}

std::size_t DownloadParking::inFlight() const {
    LockGuard lock(mutex_);
    return inFlight_;
}

bool DownloadParking::parked() const {
    LockGuard lock(mutex_);
    return static_cast<bool>(parked_);
}

} // namespace zelto
