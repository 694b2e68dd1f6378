#pragma once
// What this process's session says of itself, read once at start, for the one choice of the
// desktop that serves it: its variables (WAYLAND_DISPLAY, XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP,
// SWAYSOCK, DISPLAY), and, asked only when a desktop family needs to know, what its session bus
// and its compositor offer and whether its displays answer.
//
// XDG_CURRENT_DESKTOP is read as desktop entries read it: a colon-separated list of names, each
// compared whole and case-sensitively ("ubuntu:GNOME" names "GNOME" and "ubuntu"; "kde" is not
// "KDE").
//
// Threads: any. The askers of `current()` make one short session-bus call, one Wayland roundtrip
// or one connection attempt each.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

struct SessionFacts {
    // The variables; "" when unset.
    std::string waylandDisplay;
    std::string sessionType;
    std::string swaySocket;
    std::string xDisplay;
    // XDG_CURRENT_DESKTOP's names in their order, empty ones left out.
    std::vector<std::string> currentDesktops;

    // Whether the session bus has an owner for a name.
    std::function<bool(const char* name)> busHasName = [](const char*) { return false; };
    // Whether the compositor's registry lists an interface.
    std::function<bool(const char* interface)> waylandOffers = [](const char*) { return false; };
    // Whether this process's session bus has an owner for `name` (false without a bus).
    bool sessionBusHasName(const char* name);

    // Whether a compositor accepts a connection on WAYLAND_DISPLAY's socket.
    std::function<bool()> waylandAnswers = [] { return false; };
    // Whether the X display opens.
    std::function<bool()> xDisplayOpens = [] { return false; };

    // A Wayland session: WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland".
    bool wayland() const;
    // Whether XDG_CURRENT_DESKTOP lists `name` (whole, case-sensitive).
    bool namesDesktop(std::string_view name) const;

    // The variables `environment` gives (nullptr for unset), with the askers left answering no.
    static SessionFacts fromEnvironment(const std::function<const char*(const char*)>& environment);
    // This process's session: its environment, its session bus, its compositor, its X display.
    static SessionFacts current();
};

// XDG_CURRENT_DESKTOP's value split into its names, empty ones left out. Pure.
std::vector<std::string> desktopNames(std::string_view list);

// Whether this process's session bus has an owner for `name` (false without a bus).
bool sessionBusHasName(const char* name);

// Whether a compositor accepts a connection on this process's WAYLAND_DISPLAY (a socket under
// $XDG_RUNTIME_DIR unless absolute); false when it is unset.
bool waylandDisplayAnswers();

} // namespace zelto
