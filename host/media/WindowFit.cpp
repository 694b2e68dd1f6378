#include "host/media/WindowFit.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/base/Log.h"
#include "host/media/StreamGeometry.h"
#include "host/media/WindowFitter.h"

namespace zelto {

namespace {

// The aspect below which (or at which) a client's screen shape is not trusted for a fit.
constexpr double kMinClientAspect = 0.1;
// Scales this close to 1.0 leave a window as it is when no client shape drives the fit.
constexpr double kFullScale = 0.999;
// Changes of aspect or scale at or below this are not worth a refit.
constexpr double kChangeThreshold = 0.01;
// A fitted window whose width and height together moved this far from the fit was resized by
// someone else (the settle checks tolerate up to it, a restore gives up from it).
constexpr double kSettleTolerance = 12;

// A number as the log lines write it: shortest exact form, with ".0" on whole numbers.
std::string numberText(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

double ownAspect(const Rect& frame) {
    return frame.height > 0 ? frame.width / frame.height : 1.0;
}

double sizeDrift(const Rect& a, const Rect& b) {
    return std::abs(a.width - b.width) + std::abs(a.height - b.height);
}

} // namespace

WindowFit::WindowFit(std::shared_ptr<WindowControl> windows, std::shared_ptr<TimerSource> timers,
                     SerialQueue& queue, std::weak_ptr<void> owner, bool windowLike,
                     std::optional<double> clientAspect, Callbacks callbacks)
    : windows_(std::move(windows)), timers_(std::move(timers)), queue_(queue),
      owner_(std::move(owner)), windowLike_(windowLike), callbacks_(std::move(callbacks)),
      clientAspect_(clientAspect), suppressResizeDetectionUntil_(timers_->now()) {}

WindowFit::~WindowFit() {
    refitWork_.cancel();
    settleCheck_.cancel();
}

std::function<void()> WindowFit::whileOwnerLives(std::function<void(WindowFit&)> work) {
    return [owner = owner_, this, work = std::move(work)] {
        if (const auto alive = owner.lock())
            work(*this);
    };
}

Clock::MonotonicTime WindowFit::suppressedUntilFromNow() const {
    return timers_->now() + kSuppressResizeDetection;
}

// Finds the window meant (by its frame in the window list, then its title) and places it at
// `aspect`, or at its own aspect when none is given, and the fit's scale.
std::optional<Rect> WindowFit::placeWindow(std::int32_t pid, std::uint32_t windowID,
                                           const std::string& title, std::optional<double> aspect) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto target = WindowFitter::windowFrame(*windows_, windowID);
    const auto element = WindowFitter::findWindow(*windows_, pid, title, target);
    if (!element)
        return std::nullopt;
    std::optional<Rect> current = target;
    if (!current)
        for (const auto& w : windows_->applicationWindows(pid))
            if (w.windowID == *element)
                current = w.frame;
    if (!current)
        return std::nullopt;
    return WindowFitter::fit(*windows_, *element, *current, aspect.value_or(ownAspect(*current)),
                             fitScale_);
}

std::optional<Rect> WindowFit::apply(std::int32_t pid, std::uint32_t windowID,
                                     const std::string& title) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (pid < 1)
        return std::nullopt;
    const bool clientMode = autoFit_ && clientAspect_ && *clientAspect_ > kMinClientAspect;
    if (!clientMode && fitScale_ >= kFullScale)
        return std::nullopt;

    const auto candidateOriginal = WindowFitter::windowFrame(*windows_, windowID);
    const auto fitted =
        placeWindow(pid, windowID, title, clientMode ? clientAspect_ : std::optional<double>{});
    if (!fitted) {
        Log::stream.v("fit skipped (window " + std::to_string(windowID) + " pid " +
                      std::to_string(pid) + ") \u2014 the window manager moved no window");
        if (clientMode)
            reportFitState(false);
        return std::nullopt;
    }
    // The very first fit's frame is the one to go back to, across every refit.
    if (!originalFrame_)
        originalFrame_ = candidateOriginal;
    fittedPID_ = pid;
    fittedWindowID_ = windowID;
    fittedTitle_ = title;
    Log::stream.v("fit window " + std::to_string(windowID) + " \u2192 " + describeRect(*fitted) +
                  " scale " + numberText(fitScale_));
    lastFittedRect_ = fitted;
    suppressResizeDetectionUntil_ = suppressedUntilFromNow();
    if (clientMode)
        reportFitState(true);
    return fitted;
}

void WindowFit::follow(std::uint32_t windowID, const std::string& title) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    fittedWindowID_ = windowID;
    fittedTitle_ = title;
}

void WindowFit::reportNoWindow() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (autoFit_)
        reportFitState(false);
}

void WindowFit::scheduleSettleChecks() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    scheduleSettleCheck(0);
}

void WindowFit::scheduleSettleCheck(int attempt) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (attempt >= 2 || !lastFittedRect_)
        return;
    settleCheck_.cancel();
    settleCheck_ =
        timers_->after(queue_, attempt == 0 ? kFirstSettleCheck : kSecondSettleCheck,
                       whileOwnerLives([attempt](WindowFit& fit) { fit.verify(attempt); }));
}

void WindowFit::verify(int attempt) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!callbacks_.isStreaming() || !lastFittedRect_ || !fittedWindowID_ || !fittedPID_)
        return;
    const auto current = WindowFitter::windowFrame(*windows_, *fittedWindowID_);
    if (!current)
        return;
    const double drift = sizeDrift(*current, *lastFittedRect_);
    if (drift <= kSettleTolerance)
        return;
    Log::stream.v("fit settle retry #" + std::to_string(attempt) + " (drift " +
                  std::to_string(static_cast<long long>(drift)) + ") window " +
                  std::to_string(*fittedWindowID_));

    std::optional<double> aspect;
    if (!autoFit_ || !clientAspect_)
        aspect = ownAspect(*current);
    else if (*clientAspect_ > kMinClientAspect)
        aspect = *clientAspect_;
    if (aspect)
        placeWindow(*fittedPID_, *fittedWindowID_, fittedTitle_, aspect);
    suppressResizeDetectionUntil_ = suppressedUntilFromNow();
    scheduleSettleCheck(attempt + 1);
}

void WindowFit::scheduleRefit() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    refitWork_.cancel();
    refitWork_ = timers_->after(queue_, kRefitDelay, whileOwnerLives([](WindowFit& fit) {
                                    if (fit.callbacks_.isStreaming())
                                        fit.restart();
                                }));
}

void WindowFit::cancelRefit() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    refitWork_.cancel();
    refitWork_ = QueueTimer{};
}

void WindowFit::restart() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    lastFittedRect_.reset();
    callbacks_.restartCapture();
}

void WindowFit::restore() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!originalFrame_ || !fittedPID_ || !fittedWindowID_)
        return;
    const auto current = WindowFitter::windowFrame(*windows_, *fittedWindowID_);
    if (!current) {
        // The window is gone: nothing to put back, and no other window of the application
        // should take its frame.
        originalFrame_.reset();
        return;
    }
    if (lastFittedRect_ && sizeDrift(*current, *lastFittedRect_) >= kSettleTolerance) {
        // The user changed the size since the fit: theirs stays.
        originalFrame_.reset();
        return;
    }
    if (const auto element =
            WindowFitter::findWindow(*windows_, *fittedPID_, fittedTitle_, current)) {
        if (WindowFitter::isPlaceable(*originalFrame_))
            windows_->setWindowFrame(*element, *originalFrame_);
    }
    originalFrame_.reset();
    suppressResizeDetectionUntil_ = suppressedUntilFromNow();
}

void WindowFit::windowResized() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (timers_->now() > suppressResizeDetectionUntil_)
        userResized();
}

void WindowFit::userResized() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const bool wasAutoFit = autoFit_;
    autoFit_ = false;
    fitScale_ = 1.0;
    originalFrame_.reset();
    lastFittedRect_.reset();
    if (wasAutoFit)
        reportFitState(false);
    scheduleRefit();
}

void WindowFit::reportFitState(bool fitted) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    callbacks_.reportFitState(fitted);
}

// ---- the client's requests ------------------------------------------------------------------

void WindowFit::setClientAspect(double aspect) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!(std::abs(aspect - clientAspect_.value_or(0)) > kChangeThreshold))
        return;
    clientAspect_ = aspect;
    if (windowLike_ && autoFit_)
        scheduleRefit();
}

void WindowFit::setAutoFit(bool enabled) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (enabled == autoFit_)
        return;
    autoFit_ = enabled;
    if (!windowLike_)
        return;
    if (!enabled) {
        fitScale_ = 1.0;
        restore();
    }
    restart();
}

void WindowFit::setScale(double scale) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const double clamped = std::clamp(scale, 0.3, 1.0);
    if (!(std::abs(clamped - fitScale_) > kChangeThreshold))
        return;
    fitScale_ = clamped;
    if (windowLike_)
        scheduleRefit();
}

} // namespace zelto
