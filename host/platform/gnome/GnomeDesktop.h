#pragma once
// The desktop of a GNOME (mutter) Wayland session, known by its remote-desktop service on the
// session bus: the compositor serves displays and their captures (screen cast), input and the
// clipboard (remote desktop) and display control (its display and screen-saver services). It lists
// no windows to other programs: windows, applications and their window manager are Xwayland's.
//
// Threads: any (see Desktop).
#include "host/platform/wayland/WaylandDesktop.h"

namespace zelto {

class GnomeDesktop final : public WaylandDesktop {
public:
    std::optional<std::string> recognise(const SessionFacts& facts) const override;
    DesktopPhrases phrases() const override;
    DesktopFacilities open() const override;
    std::shared_ptr<EventPoster> makeEventPoster() const override;
    std::shared_ptr<Pasteboard> openPasteboard() const override;
    bool screenAvailable() const override;
    std::shared_ptr<AppActivation> makeAppActivation() const override;
};

} // namespace zelto
