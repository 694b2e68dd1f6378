/*
 * Runs the Wayland providers' shared work. requestContent hands readContent to the subclass's
 * queue through requestContentOn with a weak pointer to the provider. publishDisplays stores the
 * display list under mutex_, and knownDisplays reads it back the same way, from any thread. The
 * calls that need Xwayland go to the X11 provider when one was given; otherwise they fall back to
 * the ScreenContent base or answer with nothing. windowApplication builds the application list
 * with one entry per name and process.
 */
#include "host/platform/wayland/WaylandScreenContent.h"

#include <algorithm>
#include <cstdlib>

#include "host/base/Guarded.h"
#include "host/platform/linux/ContentRequest.h"

namespace zelto {

ContentApplication windowApplication(std::vector<ContentApplication>& applications,
                                     const std::string& name, std::int32_t pid) {
    // A desktop has a handful of applications: a scan beats keeping an index beside the list.
    const auto found = std::find_if(applications.begin(), applications.end(), [&](const auto& a) {
        return a.bundleID == name && a.processID == pid;
    });
    if (found != applications.end())
        return *found;
    // The new entry carries name in both of its first two fields. It is returned by value, so the
    // caller's copy stays valid even if a later emplace_back reallocates the vector.
    return applications.emplace_back(ContentApplication{name, name, pid, true});
}

WaylandScreenContent::WaylandScreenContent(std::shared_ptr<X11ScreenContent> xwayland)
    : xwayland_(std::move(xwayland)) {}

void WaylandScreenContent::requestContent(ContentCompletion completion) {
    requestContentOn(queue(), weak_from_this(), &WaylandScreenContent::readContent,
                     std::move(completion));
}

std::vector<ContentDisplay> WaylandScreenContent::knownDisplays() {
    LockGuard lock(mutex_);
    // Returned as a copy, so the caller holds no lock while using the list.
    return knownDisplays_;
}

void WaylandScreenContent::publishDisplays(const std::vector<ContentDisplay>& displays) {
    LockGuard lock(mutex_);
    knownDisplays_ = displays;
}

void WaylandScreenContent::addXwaylandWindows(ShareableContent& content) {
    const char* display = std::getenv("DISPLAY");
    // With DISPLAY unset or empty, Xwayland is taken as not running and content keeps what the
    // caller put in it.
    if (!xwayland_ || !display || !*display)
        return;
    try {
        // If readContent throws, nothing has been moved yet, so content is left exactly as it was.
        // On success, Xwayland's lists replace content's windows and applications rather than
        // being merged into them.
        auto x = xwayland_->readContent();
        content.windows = std::move(x.windows);
        content.applications = std::move(x.applications);
    } catch (const std::exception&) {
    }
}

void WaylandScreenContent::requestIconPNG(const ContentApplication& application, int pixels,
                                          IconCompletion completion) {
    if (xwayland_)
        xwayland_->requestIconPNG(application, pixels, std::move(completion));
    else
        completion(std::nullopt);
}

std::unique_ptr<CaptureStream>
WaylandScreenContent::openWindowCapture(std::uint32_t windowID, const CaptureOptions& options) {
    if (!xwayland_)
        return ScreenContent::openWindowCapture(windowID, options);
    return xwayland_->openWindowCapture(windowID, options);
}

std::unique_ptr<CaptureStream>
WaylandScreenContent::openApplicationCapture(const std::vector<std::int32_t>& pids,
                                             const CaptureOptions& options) {
    if (!xwayland_)
        return ScreenContent::openApplicationCapture(pids, options);
    return xwayland_->openApplicationCapture(pids, options);
}

} // namespace zelto
