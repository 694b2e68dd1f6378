/*
 * Maps a session backend to the source of the screen, input, clipboard and windows, in that field
 * order. KDE and wlroots take the clipboard from X11 unless the compositor offers data control.
 */
#include "host/app/DesktopParts.h"

namespace zelto {

DesktopParts desktopParts(DesktopSession::Backend backend, bool dataControl) {
    using Source = DesktopParts::Source;
    switch (backend) {
    case DesktopSession::Backend::x11:
        return {Source::x11, Source::x11, Source::x11, Source::x11};
    case DesktopSession::Backend::gnome:
        return {Source::gnome, Source::gnome, Source::gnome, Source::x11};
    case DesktopSession::Backend::kde:
        return {Source::kde, Source::kde, dataControl ? Source::kde : Source::x11, Source::x11};
    // sway's IPC lists the windows.
    case DesktopSession::Backend::wlroots:
        return {Source::wlroots, Source::wlroots, dataControl ? Source::wlroots : Source::x11,
                Source::wlroots};
    case DesktopSession::Backend::waylandUnsupported:
        return {Source::none, Source::none, Source::x11, Source::x11};
    }
    // Reached only for a value outside the enum; every part then defaults to X11.
    return {};
}

} // namespace zelto
