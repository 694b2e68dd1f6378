#pragma once
// The desktop of a wlroots compositor (sway and its kin), known by sway's IPC socket (SWAYSOCK),
// XDG_CURRENT_DESKTOP naming "sway", or a registry offering screencopy: the compositor serves
// displays and their captures (screencopy), input (virtual pointer and keyboard), windows and
// applications (sway's IPC), and the clipboard through data control where it offers that (else
// Xwayland's). Display control is Xwayland's; GUI agent applications are seen among Xwayland's.
//
// Threads: any (see Desktop).
#include "host/platform/wayland/WaylandDesktop.h"

namespace zelto {

class WlrootsDesktop final : public WaylandDesktop {
public:
    std::optional<std::string> recognise(const SessionFacts& facts) const override;
    DesktopPhrases phrases() const override;
    DesktopFacilities open() const override;
    std::shared_ptr<EventPoster> makeEventPoster() const override;
    std::shared_ptr<Pasteboard> openPasteboard() const override;
    // Chosen only where the compositor answered with screencopy or sway's IPC.
    bool screenAvailable() const override { return true; }
    std::shared_ptr<AppActivation> makeAppActivation() const override;
};

} // namespace zelto
