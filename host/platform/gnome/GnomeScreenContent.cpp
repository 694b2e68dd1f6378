/*
 * Reads the compositor's displays over a short-lived session-bus connection and turns them into
 * shareable content with Xwayland's windows added. It also opens a GnomeDisplayCapture for a
 * display chosen by its id.
 */
#include "host/platform/gnome/GnomeScreenContent.h"

#include "host/platform/gnome/BusLoop.h"
#include "host/platform/gnome/GnomeDisplayCapture.h"

namespace zelto {

GnomeScreenContent::GnomeScreenContent(std::shared_ptr<X11ScreenContent> xwayland)
    : WaylandScreenContent(std::move(xwayland)), queue_("zelto.gnome") {}

GnomeScreenContent::~GnomeScreenContent() = default;

std::vector<ConnectorDisplay> GnomeScreenContent::readDisplays() {
    sd_bus* bus = nullptr;
    // A connection of its own per read lets this run on the caller's thread; it is closed on both
    // the return and the throwing path.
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
    ZELTO_ASSERT_ON_QUEUE(queue_);
    ShareableContent content;
    for (auto& d : readDisplays())
        content.displays.push_back(std::move(d.display));
    publishDisplays(content.displays);
    addXwaylandWindows(content);
    return content;
}

std::unique_ptr<CaptureStream>
GnomeScreenContent::openDisplayCapture(std::uint32_t displayID, const CaptureOptions& options) {
    std::vector<ConnectorDisplay> displays;
    try {
        // The capture opener reports failures only as CaptureError, so a failed read is converted;
        // an id that matches no display ends the same way.
        displays = readDisplays();
    } catch (const MutterError& e) {
        throw CaptureError(e.what());
    }
    for (const auto& d : displays)
        if (d.display.id == displayID)
            return std::make_unique<GnomeDisplayCapture>(d.connector, d.display.bounds, options);
    throw CaptureError("display " + std::to_string(displayID) + " not found");
}

} // namespace zelto
