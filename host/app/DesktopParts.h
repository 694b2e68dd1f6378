#pragma once
// Which backend serves each part of the desktop, from the session's backend. Xwayland's X server
// in a Wayland session sees only X11 applications: it never serves the whole screen or input for
// the whole desktop, but its windows, applications and clipboard (Xwayland bridges the clipboard
// both ways) are real. On KDE Plasma and wlroots compositors the clipboard is the compositor's
// own through data control where it offers that, else Xwayland's.
//
// Pure; any thread.
#include "host/platform/wayland/DesktopSession.h"

namespace zelto {

struct DesktopParts {
    enum class Source {
        x11,
        gnome,
        kde,
        wlroots,
        // Nothing serves it: the host says why.
        none,
    };
    // Displays, display and unified streams.
    Source screen = Source::x11;
    Source input = Source::x11;
    Source clipboard = Source::x11;
    // Window and application lists and streams.
    Source windows = Source::x11;

    bool operator==(const DesktopParts&) const = default;
};

// `dataControl`: whether the compositor offers data control (zwlr_data_control_manager_v1).
DesktopParts desktopParts(DesktopSession::Backend backend, bool dataControl = false);

} // namespace zelto
