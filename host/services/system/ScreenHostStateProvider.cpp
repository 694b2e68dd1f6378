#include "host/services/system/ScreenHostStateProvider.h"

#include <atomic>

#include "host/base/Guarded.h"
#include "host/base/Log.h"
#include "host/services/system/HostStateBuilder.h"
#include "kit/protocol/ControlCoder.h"

namespace zelto {

ScreenHostStateProvider::ScreenHostStateProvider(std::shared_ptr<ScreenContent> content,
                                                 SystemMetricsSampler sampler,
                                                 Broadcasts broadcasts)
    : ScreenHostStateProvider(std::move(content), std::move(sampler), std::move(broadcasts),
                              Tuning{}) {}

ScreenHostStateProvider::ScreenHostStateProvider(std::shared_ptr<ScreenContent> content,
                                                 SystemMetricsSampler sampler,
                                                 Broadcasts broadcasts, Tuning tuning)
    : HostStateProvider(std::move(broadcasts)), content_(std::move(content)), tuning_(tuning),
      queue_("zelto.hoststate"), sampler_(std::move(sampler)) {}

void ScreenHostStateProvider::start() {
    LockGuard lock(timerLock_);
    running_ = true;
    resting_ = false;
    stateTimer_.cancel();
    metricsTimer_.cancel();
    arm();
}

void ScreenHostStateProvider::stop() {
    LockGuard lock(timerLock_);
    running_ = false;
    resting_ = false;
    stateTimer_.cancel();
    metricsTimer_.cancel();
}

void ScreenHostStateProvider::arm() {
    stateTimer_ = queue_.repeating(tuning_.state, tuning_.state, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->worthPushing())
            return;
        self->build([weak](const HostState& state) {
            auto self = weak.lock();
            if (self)
                self->broadcastState(state);
        });
    });
    metricsTimer_ = queue_.repeating(tuning_.metrics, tuning_.metrics, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->hasMetricsBroadcast() && self->worthPushing())
            self->broadcastMetrics(self->sampler_.sample());
    });
}

bool ScreenHostStateProvider::worthPushing() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const bool asked = asked_.exchange(false);
    if (asked || anyoneListening())
        return true;
    LockGuard lock(timerLock_);
    if (running_ && !resting_) {
        resting_ = true;
        stateTimer_.cancel();
        metricsTimer_.cancel();
        // The processor counters as they are now: the first sample after the rest measures
        // the usage since, not since the last push or (first of all) nothing.
        sampler_.cpuUsage();
    }
    return false;
}

void ScreenHostStateProvider::buildState(StateCompletion completion) {
    asked_ = true;
    {
        LockGuard lock(timerLock_);
        if (running_ && resting_) {
            resting_ = false;
            arm();
        }
    }
    build(std::move(completion));
}

// One snapshot asked for: whichever of the content and the deadline comes first completes it;
// the other is dropped. The deadline's work holds it: letting go of the timer on completion ends
// that cycle.
struct ScreenHostStateProvider::Pending {
    std::atomic<bool> done{false};
    StateCompletion completion;
    Mutex deadlineLock;
    QueueTimer deadline ZELTO_GUARDED_BY(deadlineLock);

    void finish(HostState state) {
        if (done.exchange(true))
            return;
        {
            LockGuard lock(deadlineLock);
            deadline.cancel();
            deadline = QueueTimer();
        }
        completion(std::move(state));
    }
};

void ScreenHostStateProvider::armDeadline(const std::shared_ptr<Pending>& pending,
                                          std::chrono::milliseconds after) {
    LockGuard lock(pending->deadlineLock);
    pending->deadline = queue_.after(after, [weak = weak_from_this(), pending] {
        auto self = weak.lock();
        if (!self || pending->done)
            return;
        auto known = self->content_->knownDisplays();
        // No display known yet: the desktop is still being opened (the host listens before the
        // compositor has answered it). A snapshot without displays would tell the client there
        // is nothing to show: it waits for the displays, or for the look, whichever comes first.
        if (known.empty()) {
            self->armDeadline(pending, kFirstDisplaysRecheck);
            return;
        }
        HostState state;
        state.displays = HostStateBuilder::displayInfos(known);
        // The windows are still there, only slow to read: the last ones read stand for them.
        state.windows = self->lastWindows_;
        state.apps = self->lastApps_;
        state.metrics = self->sampler_.sample();
        pending->finish(std::move(state));
    });
}

void ScreenHostStateProvider::build(StateCompletion completion) {
    // Content that comes in time cancels the deadline, so a snapshot costs no second wake.
    auto pending = std::make_shared<Pending>();
    pending->completion = std::move(completion);
    auto finish = [pending](HostState state) { pending->finish(std::move(state)); };
    armDeadline(pending, kContentDeadline);

    content_->requestContent([weak = weak_from_this(), finish](ContentResult result) {
        auto self = weak.lock();
        if (!self)
            return;
        self->queue_.async([weak, finish, result = std::move(result)] {
            auto self = weak.lock();
            if (!self)
                return;
            HostState state;
            state.metrics = self->sampler_.sample();
            if (!result.content) {
                if (!result.error.empty())
                    Log::server.v("shareable content failed: " + result.error);
                state.displays = HostStateBuilder::displayInfos(self->content_->knownDisplays());
                finish(std::move(state));
                return;
            }
            const auto& content = *result.content;
            state.displays = HostStateBuilder::displayInfos(content.displays);
            state.windows = HostStateBuilder::windowInfos(content);
            state.apps = HostStateBuilder::appInfos(
                content, state.windows,
                [self](const ContentApplication& app) { return self->iconPNG(app); });
            self->fit(state);
            // Kept also when the deadline has answered: the next snapshot that is late has them.
            self->lastWindows_ = state.windows;
            self->lastApps_ = state.apps;
            finish(std::move(state));
        });
    });
}

void ScreenHostStateProvider::fit(HostState& state) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    std::size_t listed = state.windows.size();
    try {
        listed = HostStateBuilder::fitWithin(state, tuning_.messageLimit);
    } catch (const EncodeError&) {
        return; // not sent at all: the send drops what cannot be encoded, with a line of its own
    }
    // One line each time the cut changes, not one every few seconds while it stays.
    const std::pair cut{state.windows.size(), listed};
    if (cut == lastCut_)
        return;
    lastCut_ = cut;
    if (cut.first < cut.second)
        Log::server.alert("host state: %zu of %zu windows listed, the rest would not fit in one "
                          "message",
                          cut.first, cut.second);
}

std::optional<Bytes> ScreenHostStateProvider::iconPNG(const ContentApplication& application) {
    {
        LockGuard lock(iconLock_);
        if (auto cached = iconCache_.find(application.bundleID); cached != iconCache_.end())
            return cached->second;
        if (!iconPending_.insert(application.bundleID).second)
            return std::nullopt;
    }
    content_->requestIconPNG(
        application, kIconPixels,
        [weak = weak_from_this(), id = application.bundleID](std::optional<Bytes> png) {
            auto self = weak.lock();
            if (!self)
                return;
            LockGuard lock(self->iconLock_);
            if (png)
                self->iconCache_[id] = std::move(*png);
            self->iconPending_.erase(id);
        });
    return std::nullopt;
}

} // namespace zelto
