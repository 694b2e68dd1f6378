#include "host/app/ClientActivations.h"

#include <utility>

namespace zelto {

void ClientActivations::record(std::function<void()> again) {
    LockGuard lock(mutex_);
    last_ = std::move(again);
}

bool ClientActivations::bringForwardAgain() {
    LockGuard lock(mutex_);
    if (!last_)
        return false;
    if (!queue_)
        queue_ = std::make_unique<SerialQueue>("zelto.refocus");
    queue_->async(last_);
    return true;
}

bool RecordingAppActivation::bringForward(const std::string& appID) {
    if (!inner_->bringForward(appID))
        return false;
    record_->record([inner = inner_, appID] { inner->bringForward(appID); });
    return true;
}

void RecordingWindowControl::activate(std::int32_t pid) {
    inner_->activate(pid);
    record_->record([inner = inner_, pid] { inner->activate(pid); });
}

} // namespace zelto
