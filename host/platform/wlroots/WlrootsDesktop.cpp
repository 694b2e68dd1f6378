#include "host/platform/wlroots/WlrootsDesktop.h"

#include "host/platform/wlroots/WlrootsEventPoster.h"
#include "host/platform/wlroots/WlrootsScreenContent.h"
#include "host/platform/x11/X11DisplayControl.h"
#include "host/platform/x11/X11ScreenContent.h"

namespace zelto {

std::optional<std::string> WlrootsDesktop::recognise(const SessionFacts& facts) const {
    if (facts.swaySocket.empty() && !facts.namesDesktop("sway") &&
        !facts.waylandOffers("zwlr_screencopy_manager_v1"))
        return std::nullopt;
    return "desktop: the wlroots compositor serves the screen (screencopy), input (virtual "
           "pointer and keyboard), displays and windows (sway's IPC) (a Wayland session of sway "
           "or a compositor offering zwlr_screencopy_manager_v1)";
}

DesktopPhrases WlrootsDesktop::phrases() const {
    return {"the compositor's screencopy does not answer",
            "the compositor offers no virtual pointer or keyboard",
            "the compositor offers it no virtual pointer or keyboard",
            "does the compositor's screencopy answer?"};
}

DesktopFacilities WlrootsDesktop::open() const {
    return {.screen = std::make_shared<WlrootsScreenContent>(),
            .applications = std::make_shared<X11ScreenContent>(),
            .windows = std::make_shared<SwayWindowControl>(),
            .display = std::make_shared<X11DisplayControl>()};
}

std::shared_ptr<EventPoster> WlrootsDesktop::makeEventPoster() const {
    return makeWlrootsEventPoster();
}

std::shared_ptr<Pasteboard> WlrootsDesktop::openPasteboard() const {
    return openDataControlOrXwayland();
}

std::shared_ptr<AppActivation> WlrootsDesktop::makeAppActivation() const {
    return std::make_shared<SwayAppActivation>();
}

} // namespace zelto
