#include "host/platform/gnome/GnomeDesktop.h"

#include <string>

#include "host/platform/gnome/GnomeDisplayControl.h"
#include "host/platform/gnome/GnomeEventPoster.h"
#include "host/platform/gnome/GnomePasteboard.h"
#include "host/platform/gnome/GnomeScreenContent.h"
#include "host/platform/wayland/ActivationToken.h"
#include "host/platform/x11/X11AppActivation.h"
#include "host/platform/x11/X11ScreenContent.h"
#include "host/platform/x11/X11WindowControl.h"

namespace zelto {
namespace {

// mutter lists no windows to other programs: Xwayland's applications are brought forward through
// its window manager, and a Wayland-native application is started again with a token of mutter's
// (as the shell's own launcher starts one), which a single-instance application passes on to its
// running instance when it presents its window.
class GnomeAppActivation final : public AppActivation {
public:
    bool bringForward(const std::string& appID) override { return xwayland_.bringForward(appID); }
    std::string activationToken(const std::string& appID) override {
        return requestActivationToken(appID);
    }

private:
    X11AppActivation xwayland_;
};

} // namespace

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

std::shared_ptr<AppActivation> GnomeDesktop::makeAppActivation() const {
    return std::make_shared<GnomeAppActivation>();
}

} // namespace zelto
