#include "host/platform/kde/KdeScreenContent.h"

#include <cstdlib>

#include "host/base/Log.h"
#include "host/platform/kde/KwinCapture.h"
#include "host/platform/kde/KwinWayland.h"

namespace zelto {

KdeScreenContent::KdeScreenContent(std::shared_ptr<X11ScreenContent> xwayland)
    : xwayland_(std::move(xwayland)), queue_("zelto.kde") {
    // (Work queued here may use `this`: the queue stops before the members it uses go.)
    // kwin takes seconds to admit a program its desktop entry grants interfaces to: the
    // connection is made now, before the first client asks for the displays.
    queue_.async([this] {
        try {
            readDisplays();
        } catch (const std::exception& e) {
            Log::server.info("kwin's outputs unavailable: %s", e.what());
        }
    });
}

KdeScreenContent::~KdeScreenContent() = default;

std::vector<ContentDisplay> KdeScreenContent::readDisplays() {
    if (wayland_ && !wayland_->poll())
        wayland_.reset();
    if (!wayland_)
        wayland_ = std::make_unique<KwinWayland>();
    // A new output's own events follow its announcement: two answers bring both.
    if (!wayland_->roundtrip() || !wayland_->roundtrip()) {
        wayland_.reset();
        throw KwinError("the Wayland compositor closed the connection");
    }
    auto displays = displaysFromOutputs(wayland_->outputs());
    std::lock_guard lock(mutex_);
    knownDisplays_ = displays;
    return displays;
}

ShareableContent KdeScreenContent::readContent() {
    ShareableContent content;
    content.displays = readDisplays();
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

void KdeScreenContent::requestContent(ContentCompletion completion) {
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

std::vector<ContentDisplay> KdeScreenContent::knownDisplays() {
    std::lock_guard lock(mutex_);
    return knownDisplays_;
}

void KdeScreenContent::requestIconPNG(const ContentApplication& application, int pixels,
                                      IconCompletion completion) {
    if (xwayland_)
        xwayland_->requestIconPNG(application, pixels, std::move(completion));
    else
        completion(std::nullopt);
}

std::unique_ptr<CaptureStream> KdeScreenContent::openDisplayCapture(std::uint32_t displayID,
                                                                    const CaptureOptions& options) {
    // The displays as the provider last read them (a client names one it was shown).
    for (const auto& d : knownDisplays())
        if (d.id == displayID)
            return std::make_unique<KwinCapture>(
                KwinCapture::Target{KwinCapture::Target::Kind::output, d.name}, d.bounds,
                options);
    throw CaptureError("display " + std::to_string(displayID) + " not found");
}

std::unique_ptr<CaptureStream> KdeScreenContent::openWindowCapture(std::uint32_t windowID,
                                                                   const CaptureOptions& options) {
    if (!xwayland_)
        return ScreenContent::openWindowCapture(windowID, options);
    return xwayland_->openWindowCapture(windowID, options);
}

std::unique_ptr<CaptureStream>
KdeScreenContent::openApplicationCapture(const std::vector<std::int32_t>& pids,
                                         const CaptureOptions& options) {
    if (!xwayland_)
        return ScreenContent::openApplicationCapture(pids, options);
    return xwayland_->openApplicationCapture(pids, options);
}

} // namespace zelto
