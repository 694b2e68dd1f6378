#pragma once
// One desktop family (X11, GNOME, KDE Plasma, wlroots compositors, or a Wayland session nothing
// serves) as the host uses it: it makes every desktop facility the services are given and says
// what a person reads when one of them is missing. Which family serves this process is decided
// once, at start (host/app/DesktopChoice); nothing else asks which desktop it runs on.
//
// A family object holds no state: what it makes belongs to whoever asked for it.
//
// Threads: any. `open` and `openPasteboard` may connect to the desktop's servers.
#include <memory>
#include <string_view>

#include "host/platform/AppActivation.h"
#include "host/platform/DisplayControl.h"
#include "host/platform/EventPoster.h"
#include "host/platform/Pasteboard.h"
#include "host/platform/ScreenContent.h"
#include "host/platform/WindowControl.h"

namespace zelto {

// What one desktop lacks, each a fragment that starts in lower case.
struct DesktopPhrases {
    // Why nothing can be captured: "the X display cannot be opened".
    std::string_view screenMissing;
    // Why no input can be posted: "the X server offers no XTEST extension".
    std::string_view inputMissing;
    // The same for a client, after "Zelto Host cannot post input: ".
    std::string_view clientInputMissing;
    // The likeliest reason for an empty content list, in the parentheses after "no shareable
    // content".
    std::string_view contentLikelyCause;
};

// The facilities the host's services share, made once per runtime.
struct DesktopFacilities {
    // Displays, windows and applications, and their captures: the host state and every stream.
    std::shared_ptr<ScreenContent> screen;
    // Where running applications are seen for GUI agent applications: the X server's (Xwayland's
    // in a Wayland session).
    std::shared_ptr<ScreenContent> applications;
    // The window manager the streams fit and raise windows through.
    std::shared_ptr<WindowControl> windows;
    // The screen saver, display power and keyboard grabs.
    std::shared_ptr<DisplayControl> display;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    virtual DesktopPhrases phrases() const = 0;
    virtual DesktopFacilities open() const = 0;
    // The input poster, on a connection of its own; nullptr where nothing on this desktop can
    // post input (clients are then told `phrases().clientInputMissing`).
    virtual std::shared_ptr<EventPoster> makeEventPoster() const = 0;
    // The clipboard, on a connection of its own. Throws PasteboardError when it cannot be opened.
    virtual std::shared_ptr<Pasteboard> openPasteboard() const = 0;
    // Whether the screen can be captured now (asks the desktop's servers).
    virtual bool screenAvailable() const = 0;
    // What brings a running application forward for a launch request, and the token a program
    // started for one is handed (see AppActivation).
    virtual std::shared_ptr<AppActivation> makeAppActivation() const = 0;
};

} // namespace zelto
