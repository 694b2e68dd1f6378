#include "host/platform/gnome/GnomeDesktop.h"

#include "host/platform/gnome/GnomeDisplayControl.h"
#include "host/platform/gnome/GnomeEventPoster.h"
#include "host/platform/gnome/GnomePasteboard.h"
#include "host/platform/gnome/GnomeScreenContent.h"
#include "host/platform/x11/X11ScreenContent.h"
#include "host/platform/x11/X11WindowControl.h"

namespace zelto {

std::optional<std::string> GnomeDesktop::recognise(const SessionFacts& facts) const {
    if (!facts.busHasName("org.gnome.Mutter.RemoteDesktop"))
        return std::nullopt;
    return "desktop: GNOME's remote-desktop service serves the screen, input, displays and the "
           "clipboard (a Wayland session whose bus offers org.gnome.Mutter.RemoteDesktop); "
           "windows and applications are Xwayland's";
}

DesktopPhrases GnomeDesktop::phrases() const {
    return {"the desktop's screen-cast service (GNOME) does not answer",
            "the desktop's remote-desktop service (GNOME) does not answer",
            "the desktop's remote-desktop service (GNOME) does not answer",
            "does GNOME's screen-cast service answer?"};
}

DesktopFacilities GnomeDesktop::open() const {
    auto xwayland = std::make_shared<X11ScreenContent>();
    return {.screen = std::make_shared<GnomeScreenContent>(xwayland),
            .applications = xwayland,
            .windows =
                std::make_shared<X11WindowControl>([xwayland] { return xwayland->connection(); }),
            .display = std::make_shared<GnomeDisplayControl>()};
}

std::shared_ptr<EventPoster> GnomeDesktop::makeEventPoster() const {
    return makeGnomeEventPoster();
}

std::shared_ptr<Pasteboard> GnomeDesktop::openPasteboard() const {
    return GnomePasteboard::open();
}

bool GnomeDesktop::screenAvailable() const {
    return sessionBusHasName("org.gnome.Mutter.ScreenCast");
}

} // namespace zelto
