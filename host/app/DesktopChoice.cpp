#include "host/app/DesktopChoice.h"

#include "host/base/Log.h"
#include "host/platform/gnome/GnomeDesktop.h"
#include "host/platform/kde/KdeDesktop.h"
#include "host/platform/wayland/UnservedWaylandDesktop.h"
#include "host/platform/wlroots/WlrootsDesktop.h"
#include "host/platform/x11/X11Desktop.h"

namespace zelto {
namespace {

const X11Desktop kX11;
const UnservedWaylandDesktop kUnservedWayland;
const GnomeDesktop kGnome;
const KdeDesktop kKde;
const WlrootsDesktop kWlroots;

// The Wayland families in the order they are asked: GNOME's remote-desktop service before
// stray KDE or sway variables. A new desktop family is one line here.
const WaylandDesktop* const kWaylandDesktops[] = {&kGnome, &kKde, &kWlroots};

} // namespace

DesktopChoice chooseDesktop(const SessionFacts& facts) {
    // Each display is asked at most once, and only when the choice needs it.
    std::optional<bool> waylandAnswers, xOpens;
    const auto compositorAnswers = [&] {
        if (!waylandAnswers)
            waylandAnswers = facts.wayland() && facts.waylandAnswers();
        return *waylandAnswers;
    };
    const auto xDisplayOpens = [&] {
        if (!xOpens)
            xOpens = facts.xDisplayOpens();
        return *xOpens;
    };
    const auto panel = [&]() -> std::string {
        if (compositorAnswers())
            return "wayland;xcb";
        return xDisplayOpens() ? "xcb" : "";
    };
    if (!facts.wayland())
        return {&kX11,
                "desktop: X11 serves the screen, input, displays and the clipboard (not a Wayland "
                "session)",
                false, panel()};
    // A compositor that is gone serves nothing: where the X display opens, the host serves
    // that rather than an empty Wayland session.
    if (!facts.waylandDisplay.empty() && !compositorAnswers() && xDisplayOpens())
        return {&kX11,
                "desktop: no Wayland compositor answers on WAYLAND_DISPLAY=" +
                    facts.waylandDisplay + "; the X display " + facts.xDisplay +
                    " serves the screen, input, the clipboard and the panel",
                true, "xcb"};
    for (const WaylandDesktop* family : kWaylandDesktops)
        if (auto reason = family->recognise(facts))
            return {family, std::move(*reason), false, panel()};
    // A person needs to hear only of a session the host cannot serve.
    return {&kUnservedWayland, UnservedWaylandDesktop::kReason, true, panel()};
}

const DesktopChoice& linuxDesktopChoice() {
    static const DesktopChoice chosen = [] {
        DesktopChoice choice = chooseDesktop(SessionFacts::current());
        if (choice.worthTelling)
            Log::app.event(choice.reason);
        else
            Log::app.trace(choice.reason);
        return choice;
    }();
    return chosen;
}

const Desktop& linuxDesktop() {
    return *linuxDesktopChoice().desktop;
}

std::optional<std::string> panelPlatform(const char* chosen, const DesktopChoice& choice) {
    if (chosen != nullptr && *chosen != '\0')
        return std::nullopt;
    return choice.panelPlatforms;
}

} // namespace zelto
