#include "host/platform/x11/X11Desktop.h"

#include "host/platform/x11/X11AppActivation.h"
#include "host/platform/x11/X11DisplayControl.h"
#include "host/platform/x11/X11Pasteboard.h"
#include "host/platform/x11/X11Probe.h"
#include "host/platform/x11/X11ScreenContent.h"
#include "host/platform/x11/X11WindowControl.h"
#include "host/platform/x11/XTestPoster.h"

namespace zelto {

DesktopPhrases X11Desktop::phrases() const {
    return {"the X display cannot be opened", "the X server offers no XTEST extension",
            "it has no X display with the XTEST extension (start it inside the desktop session)",
            "no X display?"};
}

DesktopFacilities X11Desktop::open() const {
    // One provider for the host state, every stream and the window manager's requests. Without a
    // server it keeps answering: streams fail with "stream.content", host states list no displays.
    auto screen = std::make_shared<X11ScreenContent>();
    return {.screen = screen,
            .applications = screen,
            .windows =
                std::make_shared<X11WindowControl>([screen] { return screen->connection(); }),
            .display = std::make_shared<X11DisplayControl>()};
}

std::shared_ptr<EventPoster> X11Desktop::makeEventPoster() const {
    // Without a display or XTEST it posts nothing and reports itself untrusted.
    return std::make_shared<XTestPoster>();
}

std::shared_ptr<Pasteboard> X11Desktop::openPasteboard() const {
    return X11Pasteboard::open();
}

bool X11Desktop::screenAvailable() const {
    return x11DisplayOpens();
}

std::shared_ptr<AppActivation> X11Desktop::makeAppActivation() const {
    return std::make_shared<X11AppActivation>();
}

} // namespace zelto
