/*
 * Keeps a count of chunk bytes read and not yet handed over, and the resumes of downloads waiting;
 * handedOver lowers the count and runs, after releasing the lock, every resume registered until
 * then.
 */
#include "host/services/files/ChunksInHand.h"

#include <utility>

namespace zelto {

void ChunksInHand::add(std::int64_t bytes) {
    LockGuard lock(mutex_);
    bytes_ += bytes;
}

void ChunksInHand::handedOver(std::int64_t bytes) {
    std::vector<Resume> resumed;
    {
        LockGuard lock(mutex_);
        bytes_ -= bytes;
        // Swapping empties the list, so each resume runs once; one registered after this waits for
        // the next hand-over.
        resumed.swap(waiting_);
    }
    // Outside the lock: a resume may look at the count again.
    for (auto& resume : resumed)
        resume();
}

bool ChunksInHand::waitForHandOver(Resume resume) {
    LockGuard lock(mutex_);
    if (bytes_ <= 0)
        return false;
    waiting_.push_back(std::move(resume));
    return true;
}

std::int64_t ChunksInHand::bytes() const {
    LockGuard lock(mutex_);
    return bytes_;
}

std::size_t ChunksInHand::waiting() const {
    LockGuard lock(mutex_);
    return waiting_.size();
}

} // namespace zelto
