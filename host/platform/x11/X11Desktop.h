#pragma once
// The desktop of an X11 session: the X server serves the screen (RandR monitors, windows and
// applications), window control (EWMH), display control (screen saver, DPMS), input (XTEST) and
// the CLIPBOARD selection.
//
// Threads: any (see Desktop).
#include "host/platform/Desktop.h"

namespace zelto {

class X11Desktop final : public Desktop {
public:
    DesktopPhrases phrases() const override;
    DesktopFacilities open() const override;
    std::shared_ptr<EventPoster> makeEventPoster() const override;
    std::shared_ptr<Pasteboard> openPasteboard() const override;
    bool screenAvailable() const override;
    std::shared_ptr<AppActivation> makeAppActivation() const override;
};

} // namespace zelto
