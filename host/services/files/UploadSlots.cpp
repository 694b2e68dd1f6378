/*
 * Bounds concurrent uploads with one atomic counter. `take` increments it by compare-and-swap
 * while it is below the limit, and each Slot decrements it once when released, assigned over or
 * destroyed.
 */
#include "host/services/files/UploadSlots.h"

namespace zelto {

UploadSlots::Slot& UploadSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        other.owner_.reset();
    }
    return *this;
}

void UploadSlots::Slot::release() {
    if (owner_)
        owner_->used_.fetch_sub(1);
    owner_.reset();
}

std::shared_ptr<UploadSlots> UploadSlots::host() {
    static const auto shared = std::make_shared<UploadSlots>(kPerHost);
    return shared;
}

UploadSlots::Slot UploadSlots::take() {
    std::size_t used = used_.load();
    while (used < limit_)
        if (used_.compare_exchange_weak(used, used + 1))
            return Slot(shared_from_this());
    return Slot();
}

} // namespace zelto
