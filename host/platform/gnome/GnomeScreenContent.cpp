#include "host/platform/gnome/GnomeScreenContent.h"

#include <cstdlib>

#include "host/platform/gnome/BusLoop.h"
#include "host/platform/gnome/GnomeDisplayCapture.h"

namespace zelto {

GnomeScreenContent::GnomeScreenContent(std::shared_ptr<X11ScreenContent> xwayland)
    : xwayland_(std::move(xwayland)), queue_("zelto.gnome") {}

GnomeScreenContent::~GnomeScreenContent() = default;

std::vector<GnomeDisplay> GnomeScreenContent::readDisplays() {
    sd_bus* bus = nullptr;
    busCheck(sd_bus_open_user(&bus), "cannot connect to the session bus");
    try {
        auto displays = displaysFromState(readDisplayState(bus));
        sd_bus_flush_close_unref(bus);
        return displays;
    } catch (...) {
        sd_bus_flush_close_unref(bus);
        throw;
    }
}

ShareableContent GnomeScreenContent::readContent() {
    ShareableContent content;
    for (auto& d : readDisplays())
        content.displays.push_back(std::move(d.display));
    {
        std::lock_guard lock(mutex_);
        knownDisplays_ = content.displays;
    }
    // Xwayland's windows where it runs; a session without it simply has none to list.
    const char* display = std::getenv("DISPLAY");
    if (xwayland_ && display && *display) {
        try {
            auto x = xwayland_->readContent();
            content.windows = std::move(x.windows);
            content.applications = std::move(x.applications);
        } catch (const std::exception&) {
        }
    }
    return content;
}

void GnomeScreenContent::requestContent(ContentCompletion completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) {
            completion(ContentResult{std::nullopt, "the screen content provider is gone"});
            return;
        }
        try {
            completion(ContentResult{self->readContent(), {}});
        } catch (const std::exception& e) {
            completion(ContentResult{std::nullopt, e.what()});
        }
    });
}

std::vector<ContentDisplay> GnomeScreenContent::knownDisplays() {
    std::lock_guard lock(mutex_);
    return knownDisplays_;
}

void GnomeScreenContent::requestIconPNG(const ContentApplication& application, int pixels,
                                        IconCompletion completion) {
    if (xwayland_)
        xwayland_->requestIconPNG(application, pixels, std::move(completion));
    else
        completion(std::nullopt);
}

std::unique_ptr<CaptureStream>
GnomeScreenContent::openDisplayCapture(std::uint32_t displayID, const CaptureOptions& options) {
    std::vector<GnomeDisplay> displays;
    try {
        displays = readDisplays();
    } catch (const MutterError& e) {
        throw CaptureError(e.what());
    }
    for (const auto& d : displays)
        if (d.display.id == displayID)
            return std::make_unique<GnomeDisplayCapture>(d.connector, d.display.bounds, options);
    throw CaptureError("display " + std::to_string(displayID) + " not found");
}

std::unique_ptr<CaptureStream>
GnomeScreenContent::openWindowCapture(std::uint32_t windowID, const CaptureOptions& options) {
    if (!xwayland_)
        return ScreenContent::openWindowCapture(windowID, options);
    return xwayland_->openWindowCapture(windowID, options);
}

std::unique_ptr<CaptureStream>
GnomeScreenContent::openApplicationCapture(const std::vector<std::int32_t>& pids,
                                           const CaptureOptions& options) {
    if (!xwayland_)
        return ScreenContent::openApplicationCapture(pids, options);
    return xwayland_->openApplicationCapture(pids, options);
}

} // namespace zelto
