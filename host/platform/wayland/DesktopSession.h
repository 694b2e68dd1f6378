#pragma once
// Which desktop backend serves the screen, input, the display list and the clipboard, decided once
// at start from the session's own facts: a Wayland session (WAYLAND_DISPLAY, or XDG_SESSION_TYPE
// "wayland") whose session bus offers the compositor's remote-desktop service is served through
// that service; one whose desktop says KDE (XDG_CURRENT_DESKTOP) or whose bus has org.kde.KWin
// through kwin's own Wayland interfaces; a wlroots compositor's (sway's IPC socket in SWAYSOCK,
// XDG_CURRENT_DESKTOP naming sway, or a Wayland registry offering screencopy) through its own
// protocols; any other session with an X display through X11. Xwayland's DISPLAY inside a
// Wayland session does not make the X11 backend serve the screen: it sees only X11 clients.
//
// Threads: any; `detectDesktopSession` makes one short session-bus call and may list the Wayland
// registry once.
#include <string>

namespace zelto {

struct DesktopSession {
    enum class Backend {
        // An X11 session (or no Wayland facts at all): the X11 backends.
        x11,
        // A GNOME (mutter) Wayland session: its RemoteDesktop, ScreenCast and DisplayConfig
        // services.
        gnome,
        // A KDE Plasma (kwin) Wayland session: kwin's outputs, fake input and screen casts.
        kde,
        // A wlroots compositor (sway and its kin): sway's IPC and screencopy.
        wlroots,
        // A Wayland session whose compositor offers nothing the host can use.
        waylandUnsupported,
    };
    Backend backend = Backend::x11;
    // One sentence for the log: which backend serves what, and why.
    std::string reason;
};

// `environment` reads a variable (nullptr when unset); `busHasName` asks the session bus whether
// a name has an owner; `waylandOffers` whether the compositor's registry lists an interface (not
// asked when null). They are parameters so the decision is tested without a session.
DesktopSession decideDesktopSession(const char* (*environment)(const char*),
                                    bool (*busHasName)(const char*),
                                    bool (*waylandOffers)(const char*) = nullptr);
// The decision for this process's own session.
DesktopSession detectDesktopSession();
// Whether this process's session bus has an owner for `name` (false without a bus).
bool sessionBusHasName(const char* name);

} // namespace zelto
