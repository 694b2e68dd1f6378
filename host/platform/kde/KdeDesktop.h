#pragma once
// The desktop of a KDE Plasma (kwin) Wayland session, known by XDG_CURRENT_DESKTOP naming "KDE" or
// by kwin on the session bus: kwin serves displays and their captures (its outputs and screen
// casts), input (fake input), windows and applications (scripts run in kwin), and the clipboard
// through data control where it offers that (else Xwayland's). Display control is Xwayland's.
//
// Threads: any (see Desktop).
#include "host/platform/wayland/WaylandDesktop.h"

namespace zelto {

class KdeDesktop final : public WaylandDesktop {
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
