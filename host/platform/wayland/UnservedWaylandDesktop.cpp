#include "host/platform/wayland/UnservedWaylandDesktop.h"

#include <string>

#include "host/platform/WindowsOnlyScreenContent.h"
#include "host/platform/x11/X11AppActivation.h"
#include "host/platform/x11/X11DisplayControl.h"
#include "host/platform/x11/X11Pasteboard.h"
#include "host/platform/x11/X11ScreenContent.h"
#include "host/platform/x11/X11WindowControl.h"

namespace zelto {

const char* const UnservedWaylandDesktop::kReason =
    "desktop: this Wayland session's compositor offers no remote-desktop service the host can "
    "use; displays, display streams and input are unavailable (Xwayland sees only X11 "
    "applications); windows, applications and the clipboard are Xwayland's where it runs";

DesktopPhrases UnservedWaylandDesktop::phrases() const {
    return {"this Wayland desktop offers no screen-cast service Zelto Host can use",
            "this Wayland desktop offers no remote-desktop service Zelto Host can use",
            "this Wayland desktop offers no remote-desktop service it can use",
            "this Wayland desktop offers no screen-cast service"};
}

DesktopFacilities UnservedWaylandDesktop::open() const {
    auto xwayland = std::make_shared<X11ScreenContent>();
    return {.screen = std::make_shared<WindowsOnlyScreenContent>(
                xwayland, std::string(phrases().screenMissing)),
            .applications = xwayland,
            .windows =
                std::make_shared<X11WindowControl>([xwayland] { return xwayland->connection(); }),
            .display = std::make_shared<X11DisplayControl>()};
}

std::shared_ptr<EventPoster> UnservedWaylandDesktop::makeEventPoster() const {
    return nullptr;
}

std::shared_ptr<Pasteboard> UnservedWaylandDesktop::openPasteboard() const {
    return X11Pasteboard::open();
}

std::shared_ptr<AppActivation> UnservedWaylandDesktop::makeAppActivation() const {
    return std::make_shared<X11AppActivation>();
}

} // namespace zelto
