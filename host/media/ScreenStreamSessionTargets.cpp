// The stream session's targets: what a display, window or application request captures, what
// the content-rectangle tracker of window and application streams follows, and raising for input.
#include <type_traits>
#include <variant>

#include "host/base/Log.h"
#include "host/media/ScreenStreamSession.h"
#include "host/media/WindowFitter.h"
#include "host/media/WindowRaiser.h"

namespace zelto {

namespace {

// The display flagged main, else the first one listed; nullptr only when the content lists no
// displays at all.
const ContentDisplay* mainDisplay(const ShareableContent& content) {
    for (const auto& d : content.displays)
        if (d.isMain)
            return &d;
    return content.displays.empty() ? nullptr : &content.displays.front();
}

// Pixels per point where the rectangle is: the display holding its centre, else the main one.
double scaleAt(const ShareableContent& content, const Rect& rect) {
    // Only the centre decides. For x=1400, width=400, midX is 1600, which falls in a display at
    // x=1440, width 1920, since 1440 <= 1600 < 3360. Bounds are half-open, so a centre exactly on
    // a right or bottom edge belongs to the neighbouring display.
    const double midX = rect.x + rect.width / 2;
    const double midY = rect.y + rect.height / 2;
    for (const auto& d : content.displays)
        if (midX >= d.bounds.x && midX < d.bounds.x + d.bounds.width && midY >= d.bounds.y &&
            midY < d.bounds.y + d.bounds.height)
            return d.scale;
    // A centre outside every display takes the main display's scale, and 1.0 when there are no
    // displays.
    const auto* main = mainDisplay(content);
    return main ? main->scale : 1.0;
}

} // namespace

std::optional<ScreenStreamSession::CapturePlan>
ScreenStreamSession::resolveTarget(const ShareableContent& content) {
    // Dispatches on the alternative the request's target holds. Each branch returns a plan, or
    // reports under "stream.target" and returns nullopt.
    return std::visit(
        [&](const auto& t) -> std::optional<CapturePlan> {
            using T = std::decay_t<decltype(t)>;
            // if constexpr compiles each branch only for its own alternative. The final else takes
            // every other alternative, so that type must have a bundleID member.
            if constexpr (std::is_same_v<T, StreamTarget::Display>) {
                for (const auto& d : content.displays)
                    if (d.id == t.id)
                        return CapturePlan{CapturePlan::Kind::display, d.id, d.bounds, d.scale};
                // An id absent from the content fails here; no other display is tried instead.
                fail("stream.target", "display " + std::to_string(t.id) + " not found");
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, StreamTarget::Unified>) {
                // A unified target captures the main display, with its bounds and scale.
                if (const auto* d = mainDisplay(content))
                    return CapturePlan{CapturePlan::Kind::display, d->id, d->bounds, d->scale};
                fail("stream.target", "no displays available");
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, StreamTarget::Window>) {
                return resolveWindow(content, t.id);
            } else {
                return resolveApplication(content, t.bundleID);
            }
        },
        request_.target.value);
}

std::optional<ScreenStreamSession::CapturePlan>
ScreenStreamSession::resolveWindow(const ShareableContent& content, std::uint32_t windowID) {
    const ContentWindow* window = nullptr;
    for (const auto& w : content.windows)
        if (w.windowID == windowID) {
            window = &w;
            break;
        }
    if (!window) {
        fail("stream.target", "window " + std::to_string(windowID) + " not found");
        return std::nullopt;
    }
    // A window with no owning application gets pid 0. That skips unminimizing and activating, and
    // it clears the raiser's process.
    const std::int32_t pid = window->owningApplication ? window->owningApplication->processID : 0;
    const std::string title = window->title.value_or("");
    if (pid > 0) {
        WindowRaiser::unminimize(*windows_, pid, title);
        WindowRaiser::activate(windows_, *mainThread_, pid);
    }
    // The content's frame is the fallback. When the fitter returns a rectangle it replaces the
    // frame, and the scale is then taken where that final rectangle sits.
    Rect rect = window->frame;
    raiser_.setProcess(pid > 0 ? std::optional(pid) : std::nullopt);
    if (auto fitted = fit_->apply(pid, windowID, title))
        rect = *fitted;
    return CapturePlan{CapturePlan::Kind::window, windowID, rect, scaleAt(content, rect)};
}

std::optional<ScreenStreamSession::CapturePlan>
ScreenStreamSession::resolveApplication(const ShareableContent& content,
                                        const std::string& bundleID) {
    const ContentApplication* application = nullptr;
    for (const auto& a : content.applications)
        if (a.bundleID == bundleID) {
            application = &a;
            break;
        }
    if (!application) {
        fail("stream.target", "app " + bundleID + " not running");
        return std::nullopt;
    }
    const std::int32_t pid = application->processID;
    // Replaces any earlier set with just this process; trackingTarget later hands the set to the
    // tracker.
    appPIDs_ = {pid};
    raiser_.setProcess(pid);
    if (pid > 0)
        WindowRaiser::activate(windows_, *mainThread_, pid);

    // The front window comes from the window service, but it is used only if the content snapshot
    // also lists it. Otherwise the code falls through to the union of the application's windows.
    const auto main = WindowFitter::frontWindow(*windows_, pid);
    const ContentWindow* window = nullptr;
    if (main)
        for (const auto& w : content.windows)
            if (w.windowID == main->windowID) {
                window = &w;
                break;
            }
    if (window) {
        // The frame is fitted first and then read back from the window service, so the plan gets
        // the post-fit frame, or the content's frame when none is read. follow then makes
        // fit_->windowID() name this window for tracking and raising.
        fit_->apply(pid, main->windowID, main->title);
        const Rect rect = windows_->windowFrame(main->windowID).value_or(window->frame);
        fit_->follow(main->windowID, main->title);
        return CapturePlan{CapturePlan::Kind::window, main->windowID, rect, scaleAt(content, rect)};
    }

    // No usable main window: the application's windows together.
    const auto* display = mainDisplay(content);
    if (!display) {
        fail("stream.target", "no displays available");
        return std::nullopt;
    }
    // The union covers every listed window of appPIDs_. The main display's bounds are used when
    // the application has none, and the plan takes that display's id and scale.
    const Rect rect =
        ContentRectTracker::unionOf(windows_->listWindows(), appPIDs_).value_or(display->bounds);
    fit_->reportNoWindow();
    return CapturePlan{CapturePlan::Kind::application, display->id, rect, display->scale};
}

// ---- the content-rectangle tracker ----------------------------------------------------------

// A window stream follows its window; an application stream its main window (the one fitted or
// followed), else the union of its windows.
std::optional<ContentRectTracker::Target> ScreenStreamSession::trackingTarget() const {
    // A window stream follows its window id with no process set.
    if (const auto* window = std::get_if<StreamTarget::Window>(&request_.target.value))
        return ContentRectTracker::Target{window->id, {}};
    // Display and unified streams reach nullopt: nothing is tracked for them.
    if (std::holds_alternative<StreamTarget::App>(request_.target.value))
        return ContentRectTracker::Target{fit_->windowID(), appPIDs_};
    return std::nullopt;
}

void ScreenStreamSession::contentRectChanged(ContentRectTracker::Change change) {
    // Only once the start has been announced is it announced again on each change. A resize also
    // tells the fitter.
    if (announced_)
        announceStarted();
    if (change == ContentRectTracker::Change::resized)
        fit_->windowResized();
}

// ---- raising for input ----------------------------------------------------------------------

void ScreenStreamSession::raiseForInput() {
    // The weak capture means a task still queued after the session is destroyed does nothing.
    // Stopped or non-window-like sessions skip raising, and the fitter's current window and title
    // are read when the task runs.
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->stopped_ && self->isWindowLike())
            self->raiser_.raise(self->fit_->windowID(), self->fit_->title());
    });
}

} // namespace zelto
