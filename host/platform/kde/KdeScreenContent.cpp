#include "host/platform/kde/KdeScreenContent.h"

#include "host/base/Log.h"
#include "host/platform/kde/KwinCapture.h"
#include "host/platform/kde/KwinWayland.h"

namespace zelto {

KdeScreenContent::KdeScreenContent(std::shared_ptr<X11ScreenContent> xwayland)
    : WaylandScreenContent(std::move(xwayland)), queue_("zelto.kde") {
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
    publishDisplays(displays);
    return displays;
}

ShareableContent KdeScreenContent::readContent() {
    ShareableContent content;
    content.displays = readDisplays();
    addXwaylandWindows(content);
    return content;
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

} // namespace zelto
