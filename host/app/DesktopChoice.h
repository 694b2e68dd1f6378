#pragma once
// The one place the host decides which desktop family serves this process, from one reading of
// the session's facts; everything desktop-specific is then asked of that family. An X11 session
// is X11's; a Wayland session is served by the first family that recognises it, or by none (only
// Xwayland's windows and clipboard). A WAYLAND_DISPLAY whose compositor is gone while the X
// display opens is served through X, panel included, and the log says so. The same reading
// decides where the panel is shown, and so whether the Qt application or the headless shell runs
// the main thread: nothing else probes the displays.
//
// Threads: `chooseDesktop` is pure apart from the askers in the facts, any thread;
// `linuxDesktopChoice` is made once, at the first call from whichever thread (the main thread at
// start), and only read after.
#include <optional>
#include <string>

#include "host/platform/Desktop.h"
#include "host/platform/wayland/SessionFacts.h"

namespace zelto {

struct DesktopChoice {
    const Desktop* desktop = nullptr;
    // One sentence for the log: which desktop serves what, and why.
    std::string reason;
    // Whether a person needs to hear it (standard error), rather than only the journal.
    bool worthTelling = false;
    // The Qt platforms the panel may open on, in order: the compositor where it answers, with X
    // as the fallback ("wayland;xcb"); X alone where only the X display opens ("xcb"), so Qt never
    // tries a compositor that is gone; "" where neither does (the headless shell runs).
    std::string panelPlatforms;
};

DesktopChoice chooseDesktop(const SessionFacts& facts);

// This process's choice, made once from SessionFacts::current(); the reason is logged then.
const DesktopChoice& linuxDesktopChoice();
// Its desktop family.
const Desktop& linuxDesktop();

// The Qt platform the panel must open on, when the person chose none (`chosen` is
// QT_QPA_PLATFORM): the choice's panelPlatforms. nullopt: keep what the person chose.
std::optional<std::string> panelPlatform(const char* chosen, const DesktopChoice& choice);

} // namespace zelto
