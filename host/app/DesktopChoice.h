#pragma once
// The one place the host decides which desktop family serves this process, from one reading of
// the session's facts; everything desktop-specific is then asked of that family. An X11 session
// is X11's; a Wayland session is served by the first family that recognises it, or by none (only
// Xwayland's windows and clipboard). A WAYLAND_DISPLAY whose compositor is gone while the X
// display opens is served through X, panel included, and the log says so.
//
// `chooseDesktop` is pure apart from the askers in the facts; any thread.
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
};

DesktopChoice chooseDesktop(const SessionFacts& facts);

// This process's desktop, chosen once from SessionFacts::current(); the reason is logged then.
const Desktop& linuxDesktop();

// The Qt platform the panel must open on, when the person chose none (`chosen` is
// QT_QPA_PLATFORM): the compositor where it answers, with X as the fallback; X alone where it
// does not, so Qt never tries a compositor that is gone. nullopt: keep what the person chose.
std::optional<std::string> panelPlatform(const char* chosen, bool waylandAnswers);

} // namespace zelto
