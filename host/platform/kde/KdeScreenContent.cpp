#include "host/platform/kde/KdeScreenContent.h"

#include "host/base/Log.h"
#include "host/platform/kde/KwinCapture.h"
#include "host/platform/kde/KwinWayland.h"
#include "host/platform/kde/KwinWindows.h"

namespace zelto {

KdeScreenContent::KdeScreenContent(std::shared_ptr<X11ScreenContent> xwayland)
    : WaylandScreenContent(std::move(xwayland)), queue_("zelto.kde") {
    // (Work queued here may use `this`: the queue stops before the members it uses go.)
    // kwin takes seconds to admit a program its desktop entry grants interfaces to: the
    // connection is made now, before the first client asks for the displays.
    queue_.async([this] {
        try {
            readDisplays();
            // Whoever runs the host must see this one: nothing can be streamed until it is
            // fixed.
            if (!wayland_->screencast())
                Log::server.alert(
                    "%s", kwinGrantMissing("screen casts (zkde_screencast_unstable_v1)").c_str());
        } catch (const std::exception& e) {
            Log::server.info("kwin's outputs unavailable: %s", e.what());
        }
    });
}

KdeScreenContent::~KdeScreenContent() = default;

std::vector<ContentDisplay> KdeScreenContent::readDisplays() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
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
    publishDisplays(displays);
    return displays;
}

ShareableContent KdeScreenContent::readContent() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    auto displays = readDisplays();
    try {
        auto content = kwinContent(displays, readKwinWindows());
        windowsFailed_ = false;
        return content;
    } catch (const KwinError& e) {
        if (!windowsFailed_)
            Log::server.event(std::string("kwin's windows unavailable, listing Xwayland's: ") +
                              e.what());
        windowsFailed_ = true;
    }
    ShareableContent content;
    content.displays = std::move(displays);
    addXwaylandWindows(content);
    return content;
}

std::unique_ptr<CaptureStream> KdeScreenContent::openDisplayCapture(std::uint32_t displayID,
                                                                    const CaptureOptions& options) {
    // The displays as the provider last read them (a client names one it was shown).
    for (const auto& d : knownDisplays())
        if (d.id == displayID)
            return std::make_unique<KwinCapture>(
                KwinCapture::Target{KwinCapture::Target::Kind::output, d.name}, d.bounds, options);
    throw CaptureError("display " + std::to_string(displayID) + " not found");
}

std::unique_ptr<CaptureStream> KdeScreenContent::openWindowCapture(std::uint32_t windowID,
                                                                   const CaptureOptions& options) {
    std::vector<KwinWindow> windows;
    try {
        windows = readKwinWindows();
    } catch (const KwinError& e) {
        throw CaptureError(e.what());
    }
    for (const auto& w : windows)
        if (kwinWindowID(w.internalID) == windowID)
            return std::make_unique<KwinCapture>(
                KwinCapture::Target{KwinCapture::Target::Kind::window, w.internalID}, w.frame,
                options);
    throw CaptureError("window " + std::to_string(windowID) + " not found");
}

} // namespace zelto
