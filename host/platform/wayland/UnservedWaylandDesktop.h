#pragma once
// A Wayland session whose compositor offers nothing the host can use. Xwayland's X server sees
// only the X11 applications, never the whole screen or input for the whole desktop: there are no
// displays, display streams or input, but Xwayland's windows and applications (and their streams),
// its window manager, its display control and its clipboard (which Xwayland bridges both ways)
// are real where Xwayland runs.
//
// Threads: any (see Desktop).
#include "host/platform/Desktop.h"

namespace zelto {

class UnservedWaylandDesktop final : public Desktop {
public:
    // The sentence the log says of such a session.
    static const char* const kReason;

    DesktopPhrases phrases() const override;
    DesktopFacilities open() const override;
    // None: clients are told what the desktop lacks.
    std::shared_ptr<EventPoster> makeEventPoster() const override;
    std::shared_ptr<Pasteboard> openPasteboard() const override;
    bool screenAvailable() const override { return false; }
    // Xwayland's window manager.
    std::shared_ptr<AppActivation> makeAppActivation() const override;
};

} // namespace zelto
