/*
 * Keeps the latest activation as a closure that repeats it, and repeats it on its own serial queue
 * when the panel hands the focus back. A hand-back asked for before anything was recorded waits as
 * a flag, and the next record serves it.
 */
#include "host/app/ClientActivations.h"

#include <utility>

#include "host/base/Log.h"

namespace zelto {

void ClientActivations::record(std::function<void()> again) {
    LockGuard lock(mutex_);
    // Each record replaces the one before.
    last_ = std::move(again);
    if (handBackPending_) {
        handBackPending_ = false;
        Log::app.trace("a window brought forward for a client as the panel opened at start took "
                       "the focus: it goes back there");
        bringForwardLastLocked();
    }
}

void ClientActivations::handBack() {
    LockGuard lock(mutex_);
    if (!last_) {
        handBackPending_ = true;
        return;
    }
    Log::app.trace("the panel opened at start took the focus from a window brought forward for a "
                   "client: it goes back there");
    bringForwardLastLocked();
}

void ClientActivations::bringForwardLastLocked() {
    // Made under the mutex, so two first hand-backs cannot make two queues.
    if (!queue_)
        queue_ = std::make_unique<SerialQueue>("zelto.refocus");
    queue_->async(last_);
}

bool RecordingAppActivation::bringForward(const std::string& appID) {
    if (!inner_->bringForward(appID))
        return false;
    // The closure calls the inner activation, not this wrapper, so repeating it is never recorded
    // again.
    record_->record([inner = inner_, appID] { inner->bringForward(appID); });
    return true;
}

void RecordingWindowControl::activate(std::int32_t pid) {
    inner_->activate(pid);
    // activate reports nothing, so every activation is recorded.
    record_->record([inner = inner_, pid] { inner->activate(pid); });
}

} // namespace zelto
