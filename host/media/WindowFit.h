#pragma once
// The fit of one streamed window to the client's screen, and everything it remembers: the shape
// and scale the client asked for, whether fitting is on, which window was fitted, the frame to
// put back, the frame asked for, and the window in which size changes are the host's own. It
// owns the settle checks after a fit and the debounced refit; the stream session captures, and
// calls in when a target is resolved, the content rectangle changes or the stream stops.
//
//   unfitted --apply ok--> fitted --0.8 s--> settled (drift <= 12)
//                             |          \--> corrected --1.6 s--> settled or corrected once more
//                             |
//                             +-- stop / fit switched off --> restored (unless the user resized)
//                             +-- user resize (> 8 points, after the host's own 2.5 s) -->
//                             unfitted, fit switched off, scale 1.0, never restored
//
// Threads: every call is made on the session's queue (each but the three accessors asserts it),
// and the timers run there; their work runs only while the owner (the session) lives, and holds
// it for the run. Delays and "now" come from the TimerSource.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/base/Clock.h"
#include "host/base/SerialQueue.h"
#include "host/base/TimerSource.h"
#include "host/platform/WindowControl.h"
#include "kit/base/Rect.h"

namespace zelto {

class WindowFit {
public:
    // How the fit reaches its session; each runs on the session's queue.
    struct Callbacks {
        // Tells the client whether its screen's shape is applied (`fitState`).
        std::function<void(bool fitted)> reportFitState;
        // Stops capture and finds the content again, so the window is fitted and captured anew.
        std::function<void()> restartCapture;
        // False once the stream was stopped or failed.
        std::function<bool()> isStreaming;
    };

    // `windowLike`: the stream shows a window or an application (a display stream only keeps
    // what the client asks for). `clientAspect`: the client's screen shape from the request.
    WindowFit(std::shared_ptr<WindowControl> windows, std::shared_ptr<TimerSource> timers,
              SerialQueue& queue, std::weak_ptr<void> owner, bool windowLike,
              std::optional<double> clientAspect, Callbacks callbacks);
    ~WindowFit();

    WindowFit(const WindowFit&) = delete;
    WindowFit& operator=(const WindowFit&) = delete;

    // How long a size change is taken to be the host's own after a fit, check or restore.
    static constexpr std::chrono::milliseconds kSuppressResizeDetection{2500};
    static constexpr std::chrono::milliseconds kRefitDelay{300};
    static constexpr std::chrono::milliseconds kFirstSettleCheck{800};
    static constexpr std::chrono::milliseconds kSecondSettleCheck{1600};

    // ---- while a target is resolved ----
    // Fits the process's window (found by its frame, then its title) to the client's shape or to
    // the scale asked for; the frame asked for, or nothing when no fit is wanted or none was made.
    std::optional<Rect> apply(std::int32_t pid, std::uint32_t windowID, const std::string& title);
    // The window the stream shows from now on (an application's main window).
    void follow(std::uint32_t windowID, const std::string& title);
    // An application streamed without a window to fit: reported as unfitted when fitting is on.
    void reportNoWindow();
    // After capture started: checks at 0.8 s and 1.6 s that the window kept the fitted size.
    void scheduleSettleChecks();

    // The frame the last fit asked for (the encoded size follows it, not the window manager).
    std::optional<Rect> fittedFrame() const { return lastFittedRect_; }
    std::optional<std::uint32_t> windowID() const { return fittedWindowID_; }
    const std::string& title() const { return fittedTitle_; }

    // ---- while streaming ----
    // The streamed window's size changed by more than 8 points: unless the host made the change,
    // the user takes the size over.
    void windowResized();

    // ---- the client's requests (the session drops them once stopped) ----
    void setClientAspect(double aspect);
    void setAutoFit(bool enabled);
    void setScale(double scale);

    // ---- stopping ----
    // Puts the fitted window back at its frame before the first fit, unless it is gone or the user
    // changed its size since.
    void restore();
    // Drops a pending refit.
    void cancelRefit();

private:
    std::optional<Rect> placeWindow(std::int32_t pid, std::uint32_t windowID,
                                    const std::string& title, std::optional<double> aspect);
    void scheduleSettleCheck(int attempt);
    void verify(int attempt);
    void scheduleRefit();
    void restart();
    void userResized();
    void reportFitState(bool fitted);
    Clock::MonotonicTime suppressedUntilFromNow() const;
    // Runs `work` on this fit while the owner lives, holding it for the run.
    std::function<void()> whileOwnerLives(std::function<void(WindowFit&)> work);

    const std::shared_ptr<WindowControl> windows_;
    const std::shared_ptr<TimerSource> timers_;
    SerialQueue& queue_;
    const std::weak_ptr<void> owner_;
    const bool windowLike_;
    const Callbacks callbacks_;

    std::optional<double> clientAspect_;
    bool autoFit_ = true;
    double fitScale_ = 1.0;
    std::optional<std::int32_t> fittedPID_;
    std::optional<std::uint32_t> fittedWindowID_;
    std::string fittedTitle_;
    std::optional<Rect> originalFrame_;
    std::optional<Rect> lastFittedRect_;
    Clock::MonotonicTime suppressResizeDetectionUntil_;
    QueueTimer refitWork_;
    QueueTimer settleCheck_;
};

} // namespace zelto
