// The stream session's fit of a streamed window to the client's screen: the fit made while
// capture starts, the settle checks after it, debounced refits, the user taking the size over,
// and the window put back.
//
//   unfitted --applyFit ok--> fitted --0.8 s--> settled (drift <= 12)
//                               |          \--> corrected --1.6 s--> settled or corrected once more
//                               |
//                               +-- stop / fit switched off --> restored (unless the user resized)
//                               +-- user resize (> 8 points, after the host's own 2.5 s) -->
//                               unfitted,
//                                   fit switched off, scale 1.0, never restored
#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/base/Log.h"
#include "host/media/ScreenStreamSession.h"
#include "host/media/WindowFitter.h"
#include "kit/protocol/ControlMessage.h"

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

Clock::MonotonicTime ScreenStreamSession::suppressedUntilFromNow() const {
    return timers_->now() + kSuppressResizeDetection;
}

// Finds the window meant (by its frame in the window list, then its title) and places it at
// `aspect`, or at its own aspect when none is given, and the session's scale.
std::optional<Rect> ScreenStreamSession::placeWindow(std::int32_t pid, std::uint32_t windowID,
                                                     const std::string& title,
                                                     std::optional<double> aspect) {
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

std::optional<Rect> ScreenStreamSession::applyFit(std::int32_t pid, std::uint32_t windowID,
                                                  const std::string& title) {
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
            pushFitState(false);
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
        pushFitState(true);
    return fitted;
}

void ScreenStreamSession::scheduleFitVerification(int attempt) {
    if (attempt >= 2 || !lastFittedRect_)
        return;
    settleCheck_.cancel();
    settleCheck_ = timers_->after(queue_, attempt == 0 ? kFirstSettleCheck : kSecondSettleCheck,
                                  [weak = weak_from_this(), attempt] {
                                      if (auto self = weak.lock())
                                          self->verifyFit(attempt);
                                  });
}

void ScreenStreamSession::verifyFit(int attempt) {
    if (stopped_ || !lastFittedRect_ || !fittedWindowID_ || !fittedPID_)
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
    if (!autoFit_)
        aspect = ownAspect(*current);
    else if (!clientAspect_)
        aspect = ownAspect(*current);
    else if (*clientAspect_ > kMinClientAspect)
        aspect = *clientAspect_;
    if (aspect)
        placeWindow(*fittedPID_, *fittedWindowID_, fittedTitle_, aspect);
    suppressResizeDetectionUntil_ = suppressedUntilFromNow();
    scheduleFitVerification(attempt + 1);
}

void ScreenStreamSession::scheduleRefit() {
    refitWork_.cancel();
    refitWork_ = timers_->after(queue_, kRefitDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->stopped_)
            self->restartForFit();
    });
}

void ScreenStreamSession::restartForFit() {
    stopLocked();
    stopped_ = false;
    announced_ = false;
    lastFittedRect_.reset();
    locateContentAndStart();
}

void ScreenStreamSession::restoreWindowIfFitted() {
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

void ScreenStreamSession::userResized() {
    const bool wasAutoFit = autoFit_;
    autoFit_ = false;
    fitScale_ = 1.0;
    originalFrame_.reset();
    lastFittedRect_.reset();
    if (wasAutoFit)
        pushFitState(false);
    scheduleRefit();
}

void ScreenStreamSession::pushFitState(bool fitted) {
    if (auto sink = sink_.lock())
        sink->send(ControlMessage::FitState{request_.streamID, fitted});
}

// ---- the client's requests ------------------------------------------------------------------

void ScreenStreamSession::updateAspect(double pointsWide, double pointsHigh) {
    queue_.async([weak = weak_from_this(), pointsWide, pointsHigh] {
        auto self = weak.lock();
        if (!self || self->stopped_ || !(pointsWide > 0 && pointsHigh > 0))
            return;
        const double aspect = pointsWide / pointsHigh;
        if (!(std::abs(aspect - self->clientAspect_.value_or(0)) > kChangeThreshold))
            return;
        self->clientAspect_ = aspect;
        if (self->isWindowLike() && self->autoFit_)
            self->scheduleRefit();
    });
}

void ScreenStreamSession::setAutoFit(bool enabled) {
    queue_.async([weak = weak_from_this(), enabled] {
        auto self = weak.lock();
        if (!self || self->stopped_ || enabled == self->autoFit_)
            return;
        self->autoFit_ = enabled;
        if (!self->isWindowLike())
            return;
        if (!enabled) {
            self->fitScale_ = 1.0;
            self->restoreWindowIfFitted();
        }
        self->restartForFit();
    });
}

void ScreenStreamSession::setWindowScale(double scale) {
    queue_.async([weak = weak_from_this(), scale] {
        auto self = weak.lock();
        if (!self || self->stopped_)
            return;
        const double clamped = std::clamp(scale, 0.3, 1.0);
        if (!(std::abs(clamped - self->fitScale_) > kChangeThreshold))
            return;
        self->fitScale_ = clamped;
        if (self->isWindowLike())
            self->scheduleRefit();
    });
}

} // namespace zelto
