/*
 * Turns a stream's target into a capture plan against the current shareable content, and readies
 * window and application targets along the way. resolve picks a branch by the target's variant.
 * The window and application branches un-minimise or activate the process, apply the fit and give
 * the raiser its process. resolveApplication stores the application's process ids in appPIDs_.
 * openCapture and trackingTarget read that list later, so for an application target they rely on
 * an earlier resolve.
 */
#include "host/media/StreamTargetResolver.h"

#include <string>
#include <type_traits>
#include <variant>

#include "host/media/WindowFitter.h"
#include "host/media/WindowRaiser.h"

namespace zelto {

namespace {

// Returns the display flagged main, else the first one; it is null only when there are no
// displays.
const ContentDisplay* mainDisplay(const ShareableContent& content) {
    for (const auto& d : content.displays)
        if (d.isMain)
            return &d;
    return content.displays.empty() ? nullptr : &content.displays.front();
}

// Pixels per point where the rectangle is: the display holding its centre, else the main one.
double scaleAt(const ShareableContent& content, const Rect& rect) {
    // Display bounds are half-open, so a centre lying exactly on a right or bottom edge counts for
    // the neighbouring display.
    const double midX = rect.x + rect.width / 2;
    const double midY = rect.y + rect.height / 2;
    for (const auto& d : content.displays)
        if (midX >= d.bounds.x && midX < d.bounds.x + d.bounds.width && midY >= d.bounds.y &&
            midY < d.bounds.y + d.bounds.height)
            return d.scale;
    // With no displays at all, the scale falls back to 1.0.
    const auto* main = mainDisplay(content);
    return main ? main->scale : 1.0;
}

} // namespace

StreamTargetResolver::StreamTargetResolver(StreamTarget target,
                                           std::shared_ptr<WindowControl> windows,
                                           std::shared_ptr<MainExecutor> mainThread,
                                           std::shared_ptr<TimerSource> timers, WindowFit& fit)
    : target_(std::move(target)), windows_(std::move(windows)), mainThread_(std::move(mainThread)),
      fit_(fit), raiser_(windows_, mainThread_, std::move(timers)) {}

bool StreamTargetResolver::isWindowLike(const StreamTarget& target) {
    return std::holds_alternative<StreamTarget::Window>(target.value) ||
           std::holds_alternative<StreamTarget::App>(target.value);
}

StreamTargetResolver::CapturePlan StreamTargetResolver::resolve(const ShareableContent& content) {
    return std::visit(
        [&](const auto& t) -> CapturePlan {
            using T = std::decay_t<decltype(t)>;
            // A display target matches by id, while Unified takes the main display; either throws
            // when nothing fits.
            if constexpr (std::is_same_v<T, StreamTarget::Display>) {
                for (const auto& d : content.displays)
                    if (d.id == t.id)
                        return CapturePlan{CapturePlan::Kind::display, d.id, d.bounds, d.scale};
                throw StreamTargetError("display " + std::to_string(t.id) + " not found");
            } else if constexpr (std::is_same_v<T, StreamTarget::Unified>) {
                if (const auto* d = mainDisplay(content))
                    return CapturePlan{CapturePlan::Kind::display, d->id, d->bounds, d->scale};
                throw StreamTargetError("no displays available");
            } else if constexpr (std::is_same_v<T, StreamTarget::Window>) {
                return resolveWindow(content, t.id);
            } else {
                return resolveApplication(content, t.bundleID);
            }
        },
        target_.value);
}

StreamTargetResolver::CapturePlan
StreamTargetResolver::resolveWindow(const ShareableContent& content, std::uint32_t windowID) {
    const ContentWindow* window = nullptr;
    for (const auto& w : content.windows)
        if (w.windowID == windowID) {
            window = &w;
            break;
        }
    if (!window)
        throw StreamTargetError("window " + std::to_string(windowID) + " not found");
    // A window with no owning application gets pid 0, so it is neither un-minimised nor activated,
    // and the raiser gets no process.
    const std::int32_t pid = window->owningApplication ? window->owningApplication->processID : 0;
    const std::string title = window->title.value_or("");
    if (pid > 0) {
        WindowRaiser::unminimize(*windows_, pid, title);
        WindowRaiser::activate(windows_, *mainThread_, pid);
    }
    // The content's frame is used unless the fit returns a frame; that frame then replaces it, and
    // the scale is taken where the fitted window lies.
    Rect rect = window->frame;
    raiser_.setProcess(pid > 0 ? std::optional(pid) : std::nullopt);
    if (auto fitted = fit_.apply(pid, windowID, title))
        rect = *fitted;
    return CapturePlan{CapturePlan::Kind::window, windowID, rect, scaleAt(content, rect)};
}

StreamTargetResolver::CapturePlan
StreamTargetResolver::resolveApplication(const ShareableContent& content,
                                         const std::string& bundleID) {
    const ContentApplication* application = nullptr;
    for (const auto& a : content.applications)
        if (a.bundleID == bundleID) {
            application = &a;
            break;
        }
    if (!application)
        throw StreamTargetError("app " + bundleID + " not running");
    const std::int32_t pid = application->processID;
    // This replaces, rather than extends, the process list left by any earlier resolve.
    appPIDs_ = {pid};
    raiser_.setProcess(pid);
    if (pid > 0)
        WindowRaiser::activate(windows_, *mainThread_, pid);

    // The front window is used only when it is also listed in the shareable content.
    const auto main = WindowFitter::frontWindow(*windows_, pid);
    const ContentWindow* window = nullptr;
    if (main)
        for (const auto& w : content.windows)
            if (w.windowID == main->windowID) {
                window = &w;
                break;
            }
    if (window) {
        fit_.apply(pid, main->windowID, main->title);
        // The frame is read from the window control after the fit is applied, and the content's
        // frame is used only when the control reports none.
        const Rect rect = windows_->windowFrame(main->windowID).value_or(window->frame);
        fit_.follow(main->windowID, main->title);
        return CapturePlan{CapturePlan::Kind::window, main->windowID, rect, scaleAt(content, rect)};
    }

    // No usable main window: the application's windows together.
    const auto* display = mainDisplay(content);
    // Without a display this throws, even when the application has windows.
    if (!display)
        throw StreamTargetError("no displays available");
    // The rectangle is the union of the current windows of the recorded processes, or the whole
    // main display when that union is empty.
    const Rect rect =
        ContentRectTracker::unionOf(windows_->listWindows(), appPIDs_).value_or(display->bounds);
    fit_.reportNoWindow();
    return CapturePlan{CapturePlan::Kind::application, display->id, rect, display->scale};
}

std::unique_ptr<CaptureStream>
StreamTargetResolver::openCapture(ScreenContent& content, const CapturePlan& plan,
                                  const CaptureOptions& options) const {
    switch (plan.kind) {
    case CapturePlan::Kind::display:
        return content.openDisplayCapture(plan.id, options);
    case CapturePlan::Kind::window:
        return content.openWindowCapture(plan.id, options);
    case CapturePlan::Kind::application:
        return content.openApplicationCapture(appPIDs_, options);
    }
    // This is reached only when kind holds a value outside the three enumerators.
    throw CaptureError("unknown capture");
}

std::optional<ContentRectTracker::Target> StreamTargetResolver::trackingTarget() const {
    // A window stream is tracked by its own id with no process list, and an application stream by
    // the fit's current window plus its process ids.
    if (const auto* window = std::get_if<StreamTarget::Window>(&target_.value))
        return ContentRectTracker::Target{window->id, {}};
    if (std::holds_alternative<StreamTarget::App>(target_.value))
        return ContentRectTracker::Target{fit_.windowID(), appPIDs_};
    return std::nullopt;
}

void StreamTargetResolver::raiseForInput() {
    // The raiser is given the fit's current window and title; a display target raises nothing.
    if (isWindowLike(target_))
        raiser_.raise(fit_.windowID(), fit_.title());
}

} // namespace zelto
