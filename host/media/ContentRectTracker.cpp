/*
 * Tracks a stream's content rectangle by looking at the window manager on a timer, and keeps a
 * mutex-guarded copy that other threads read. reset() sets the rectangle and whether readers
 * follow each picture. start() arms a repeating timer on the session queue that calls refresh()
 * while the owner lives. refresh() resolves the target to a frame and compares it with rect_; on a
 * change it stores the frame, publishes it unless pictures drive publication, and reports it. With
 * followsPicture set, only pictureTaken() publishes.
 */
#include "host/media/ContentRectTracker.h"

#include <algorithm>
#include <cmath>

#include "host/base/Guarded.h"

namespace zelto {

namespace {

// A NaN coordinate or a side of zero or less makes a rectangle unusable.
bool isUsable(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
           std::isfinite(r.height) && r.width > 0 && r.height > 0;
}

} // namespace

ContentRectTracker::ContentRectTracker(std::shared_ptr<WindowControl> windows,
                                       std::shared_ptr<TimerSource> timers, SerialQueue& queue,
                                       std::weak_ptr<void> owner,
                                       std::function<void(Change)> changed)
    : windows_(std::move(windows)), timers_(std::move(timers)), queue_(queue),
      owner_(std::move(owner)), changed_(std::move(changed)) {}

ContentRectTracker::~ContentRectTracker() {
    // The timer's callback captures this, so it is cancelled before the tracker goes.
    timer_.cancel();
}

ContentRectTracker::Change ContentRectTracker::compare(const Rect& current,
                                                       const std::optional<Rect>& seen) {
    // An unusable rectangle counts as no change, like a missing one, so rect_ keeps its last good
    // value.
    if (!seen || *seen == current || !isUsable(*seen))
        return Change::none;
    // A width going from 800 to 806 is a move, and from 800 to 810 a resize.
    const bool resized = std::abs(seen->width - current.width) > kResizeThreshold ||
                         std::abs(seen->height - current.height) > kResizeThreshold;
    return resized ? Change::resized : Change::moved;
}

std::optional<Rect> ContentRectTracker::unionOf(const std::vector<ListedWindow>& windows,
                                                const std::vector<std::int32_t>& pids) {
    std::optional<Rect> all;
    for (const auto& w : windows) {
        // Only on-screen windows of layer 0 owned by one of the pids count; the first sets the
        // union and each later one widens it.
        if (!w.isOnScreen || w.layer != 0 ||
            std::find(pids.begin(), pids.end(), w.ownerPID) == pids.end())
            continue;
        if (!all) {
            all = w.bounds;
            continue;
        }
        // For example, {0,0,100,100} and {50,20,100,100} give {0,0,150,120}.
        const double minX = std::min(all->x, w.bounds.x);
        const double minY = std::min(all->y, w.bounds.y);
        const double maxX = std::max(all->x + all->width, w.bounds.x + w.bounds.width);
        const double maxY = std::max(all->y + all->height, w.bounds.y + w.bounds.height);
        all = Rect{minX, minY, maxX - minX, maxY - minY};
    }
    return all;
}

void ContentRectTracker::reset(const Rect& rect, bool followsPicture) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    rect_ = rect;
    followsPicture_ = followsPicture;
    publish(rect);
}

void ContentRectTracker::pictureTaken(const Rect& source) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (followsPicture_ && isUsable(source))
        publish(source);
}

void ContentRectTracker::start(Target target) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Stopping first cancels any earlier timer, so only one repeating look runs.
    stop();
    target_ = std::move(target);
    timer_ = timers_->repeating(queue_, kInterval, kInterval, [owner = owner_, this] {
        if (const auto alive = owner.lock())
            refresh();
    });
}

void ContentRectTracker::stop() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    timer_.cancel();
    timer_ = QueueTimer{};
    target_.reset();
}

ContentRectTracker::Change ContentRectTracker::refresh() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!target_)
        return Change::none;
    std::optional<Rect> seen;
    // A window number is tried first; when it yields nothing and pids are given, the union of
    // their windows stands in.
    if (target_->window)
        seen = windows_->windowFrame(*target_->window);
    if (!seen && !target_->pids.empty())
        seen = unionOf(windows_->listWindows(), target_->pids);
    const auto change = compare(rect_, seen);
    if (change == Change::none)
        return change;
    // rect_ follows every look even when pictures drive publication, so the next look is measured
    // against it.
    rect_ = *seen;
    if (!followsPicture_)
        publish(rect_);
    changed_(change);
    return change;
}

Rect ContentRectTracker::published() const {
    LockGuard lock(publishedMutex_);
    return published_;
}

void ContentRectTracker::publish(const Rect& rect) {
    LockGuard lock(publishedMutex_);
    published_ = rect;
}

} // namespace zelto
