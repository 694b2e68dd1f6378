#pragma once
// Where a stream's picture lies on the desktop (its content rectangle, in points), which is what
// the client's pointer positions map onto. A window or application stream keeps it current while
// it captures: once a second it looks at the window manager's list and reports a change to its
// session (which announces `streamStarted` again) as a move or, when the width or the height
// changed by more than 8 points, as a resize (which the fit may take for the user's). An
// application streamed as the union of its windows maps pointer positions onto the picture as it
// was sent, so what readers see then follows each picture's own rectangle instead.
//
// Threads: every call but `published` is made on the session's queue (the session's calls assert
// it), where the timer runs; its work runs only while the owner (the session) lives, and holds
// it for the run. `published` reads a snapshot under a mutex from any thread and never waits for
// the queue. The interval comes from the TimerSource.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/base/TimerSource.h"
#include "host/platform/WindowControl.h"
#include "kit/base/Rect.h"

namespace zelto {

class ContentRectTracker {
public:
    enum class Change { none, moved, resized };

    // What each look follows: a window by number, else (or when it is gone) the union of the
    // on-screen windows of the processes.
    struct Target {
        std::optional<std::uint32_t> window;
        std::vector<std::int32_t> pids;
    };

    // `changed` runs on the session's queue after the rectangle took a change a look found.
    ContentRectTracker(std::shared_ptr<WindowControl> windows, std::shared_ptr<TimerSource> timers,
                       SerialQueue& queue, std::weak_ptr<void> owner,
                       std::function<void(Change)> changed);
    ~ContentRectTracker();

    ContentRectTracker(const ContentRectTracker&) = delete;
    ContentRectTracker& operator=(const ContentRectTracker&) = delete;

    static constexpr std::chrono::milliseconds kInterval{1000};
    // A size change up to this many points on either side is taken for a move.
    static constexpr double kResizeThreshold = 8;

    // ---- the rules, pure ----
    // How a rectangle seen by a look differs from the current one: none when nothing was seen,
    // it is the same, or it is not a usable area (a side not above zero, a coordinate not finite).
    static Change compare(const Rect& current, const std::optional<Rect>& seen);
    // The smallest rectangle around the on-screen windows of the ordinary layer (0) owned by one
    // of `pids`; nothing when there is none.
    static std::optional<Rect> unionOf(const std::vector<ListedWindow>& windows,
                                       const std::vector<std::int32_t>& pids);

    // ---- the session's calls ----
    // A target was resolved to `rect`. `followsPicture`: pointer positions map onto each picture's
    // own rectangle, which `rect` stands for until the first picture.
    void reset(const Rect& rect, bool followsPicture);
    // A picture of `source` was taken: published when the mapping follows the picture and it is a
    // usable area.
    void pictureTaken(const Rect& source);
    // Looks every kInterval until stopped (or started again).
    void start(Target target);
    void stop();
    // One look, as the timer makes it: takes the change it finds, reports it and returns it.
    Change refresh();

    const Rect& rect() const { return rect_; }
    // Any thread: the rectangle pointer positions map onto now.
    Rect published() const;

private:
    void publish(const Rect& rect);

    const std::shared_ptr<WindowControl> windows_;
    const std::shared_ptr<TimerSource> timers_;
    SerialQueue& queue_;
    const std::weak_ptr<void> owner_;
    const std::function<void(Change)> changed_;

    Rect rect_;
    bool followsPicture_ = false;
    std::optional<Target> target_; // while looking
    QueueTimer timer_;

    mutable Mutex publishedMutex_;
    Rect published_ ZELTO_GUARDED_BY(publishedMutex_);
};

} // namespace zelto
