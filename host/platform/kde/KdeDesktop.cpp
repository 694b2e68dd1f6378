#include "host/platform/kde/KdeDesktop.h"

#include "host/platform/kde/KdeEventPoster.h"
#include "host/platform/kde/KdeScreenContent.h"
#include "host/platform/kde/KwinWayland.h"
#include "host/platform/kde/KwinWindows.h"
#include "host/platform/x11/X11DisplayControl.h"
#include "host/platform/x11/X11ScreenContent.h"

namespace zelto {

std::optional<std::string> KdeDesktop::recognise(const SessionFacts& facts) const {
    if (!facts.namesDesktop("KDE") && !facts.busHasName("org.kde.KWin"))
        return std::nullopt;
    return "desktop: kwin serves the screen, input, displays, windows and applications (a KDE "
           "Plasma Wayland session)";
}

DesktopPhrases KdeDesktop::phrases() const {
    return {"KDE's compositor (kwin) does not grant Zelto Host its screen-cast interface (install "
            "its desktop entry with scripts/install-desktop-entry.sh PATH-TO-zelto-host, then "
            "start Zelto Host again)",
            "KDE's compositor (kwin) does not grant Zelto Host its fake-input interface (install "
            "its desktop entry with scripts/install-desktop-entry.sh PATH-TO-zelto-host, then "
            "start Zelto Host again)",
            "kwin does not grant it the fake-input interface (install the desktop entry)",
            "is kwin's screen-cast interface granted?"};
}

DesktopFacilities KdeDesktop::open() const {
    auto xwayland = std::make_shared<X11ScreenContent>();
    auto screen = std::make_shared<KdeScreenContent>(xwayland);
    return {.screen = screen,
            .applications = xwayland,
            .windows =
                std::make_shared<KwinWindowControl>([screen] { return screen->knownDisplays(); }),
            .display = std::make_shared<X11DisplayControl>()};
}

std::shared_ptr<EventPoster> KdeDesktop::makeEventPoster() const {
    return makeKdeEventPoster();
}

std::shared_ptr<Pasteboard> KdeDesktop::openPasteboard() const {
    return openDataControlOrXwayland();
}

bool KdeDesktop::screenAvailable() const {
    // Without the desktop entry's grant kwin offers no screen casts to the host; until the host's
    // first connection has seen, kwin on the bus is all there is to go by.
    return sessionBusHasName("org.kde.KWin") && kwinOffersScreenCasts().value_or(true);
}

std::shared_ptr<AppActivation> KdeDesktop::makeAppActivation() const {
    return std::make_shared<KwinAppActivation>();
}

} // namespace zelto
