/*
 * Counts queued upload bytes under one mutex. It takes a hold on the client's reading when the
 * count passes the limit and lets it go at half the limit.
 */
#include "host/services/files/UploadBacklog.h"

#include <algorithm>
#include <utility>

namespace zelto {

void UploadBacklog::add(std::size_t n, const std::weak_ptr<StreamOutputSink>& client) {
    LockGuard lock(mutex_);
    bytes_ += n;
    if (held_ || bytes_ <= limit_)
        return;
    held_ = true;
    if (auto sink = client.lock())
        hold_ = sink->holdReading();
}

void UploadBacklog::remove(std::size_t n) {
    std::shared_ptr<void> released;
    {
        LockGuard lock(mutex_);
        // Clamped, so removing more than was added leaves zero instead of wrapping around.
        bytes_ -= std::min(n, bytes_);
        if (!held_ || bytes_ > limit_ / 2)
            return;
        held_ = false;
        // The hold leaves the lock's scope by move, so it is dropped after unlocking.
        released = std::move(hold_);
    }
    // Let go outside the lock: the client's reading is resumed from here.
    released.reset();
}

std::size_t UploadBacklog::bytes() const {
    LockGuard lock(mutex_);
    return bytes_;
}

bool UploadBacklog::holding() const {
    LockGuard lock(mutex_);
    return held_;
}

} // namespace zelto
