/*
 * Checks decideDesktopSession, which chooses a capture backend from environment variables read
 * through a lookup function, a bus-name check and, in some calls, a Wayland registry check. The
 * three fakes answer from file-level globals that each case assigns before calling. Without
 * WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland the answer is x11. In a Wayland session, Mutter's
 * remote-desktop service wins over sway or KDE signs, and a session with none of the recognised
 * signs gets waylandUnsupported. Every decision carries a non-empty reason.
 */
#include "host/platform/gnome/DesktopSession.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zelto {
namespace {

// The environment and bus of one case, read through plain function pointers.
const char* gWaylandDisplay = nullptr;
// These globals persist across cases and tests, so every test sets all of the ones its calls can
// read.
const char* gSessionType = nullptr;
const char* gSwaySock = nullptr;
const char* gCurrentDesktop = nullptr;
bool gBusHasRemoteDesktop = false;
bool gRegistryHasScreencopy = false;
bool gBusHasKwin = false;

// Names other than these four read as unset, like a missing variable.
const char* fakeEnvironment(const char* name) {
    if (std::strcmp(name, "WAYLAND_DISPLAY") == 0)
        return gWaylandDisplay;
    if (std::strcmp(name, "XDG_SESSION_TYPE") == 0)
        return gSessionType;
    if (std::strcmp(name, "SWAYSOCK") == 0)
        return gSwaySock;
    if (std::strcmp(name, "XDG_CURRENT_DESKTOP") == 0)
        return gCurrentDesktop;
    return nullptr;
}

// KWin's name answers from its own flag; of the other names, only Mutter's remote-desktop service
// can be present.
bool fakeBus(const char* name) {
    if (std::strcmp(name, "org.kde.KWin") == 0)
        return gBusHasKwin;
    return gBusHasRemoteDesktop && std::strcmp(name, "org.gnome.Mutter.RemoteDesktop") == 0;
}

// Reports the screencopy interface only when the flag is set; any other interface is absent.
bool fakeRegistry(const char* interface) {
    return gRegistryHasScreencopy && std::strcmp(interface, "zwlr_screencopy_manager_v1") == 0;
}

TEST(DesktopSessionTest, TheSessionsOwnFactsChooseTheBackend) {
    using Backend = DesktopSession::Backend;
    // Each row varies only the two session variables and Mutter's service.
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        bool busHasRemoteDesktop;
        Backend expected;
    } cases[] = {
        {nullptr, nullptr, false, Backend::x11},
        {nullptr, "x11", true, Backend::x11}, // the service alone does not make a Wayland session
        {"", "", true, Backend::x11},         // empty values are unset
        {"wayland-0", nullptr, true, Backend::gnome},
        {nullptr, "wayland", true, Backend::gnome},
        {"wayland-0", "x11", true, Backend::gnome},
        {"wayland-0", "wayland", false, Backend::waylandUnsupported},
    };
    for (const Case& c : cases) {
        gWaylandDisplay = c.waylandDisplay;
        gSessionType = c.sessionType;
        gBusHasRemoteDesktop = c.busHasRemoteDesktop;
        // Clears the wlroots and KDE signs so that a previous row's values cannot change this
        // row's backend.
        gSwaySock = nullptr;
        gCurrentDesktop = nullptr;
        gRegistryHasScreencopy = false;
        // This overload takes no registry function, so only the environment and the bus are
        // consulted.
        const DesktopSession session = decideDesktopSession(fakeEnvironment, fakeBus);
        EXPECT_EQ(session.backend, c.expected)
            << (c.waylandDisplay ? c.waylandDisplay : "(unset)") << " / "
            << (c.sessionType ? c.sessionType : "(unset)") << " / " << c.busHasRemoteDesktop;
        // Every backend, including plain x11, must explain itself.
        EXPECT_FALSE(session.reason.empty());
    }
}

TEST(DesktopSessionTest, AWlrootsCompositorIsKnownByItsSocketItsNameOrItsScreencopy) {
    using Backend = DesktopSession::Backend;
    // The registry flag shows a wlroots compositor whose desktop name is not sway, as in the
    // Hyprland row. "swayfx-not" shows that the name must match whole.
    struct Case {
        const char* waylandDisplay;
        const char* swaySock;
        const char* currentDesktop;
        bool registryHasScreencopy;
        bool busHasRemoteDesktop;
        Backend expected;
    } cases[] = {
        {"wayland-1", "/run/user/1000/sway-ipc.1000.42.sock", nullptr, false, false,
         Backend::wlroots},
        {"wayland-1", nullptr, "sway", false, false, Backend::wlroots},
        {"wayland-1", nullptr, "SWAY:wlroots", false, false, Backend::wlroots},
        {"wayland-1", nullptr, "Hyprland", true, false, Backend::wlroots}, // another wlroots kin
        {"wayland-1", nullptr, "swayfx-not", false, false, Backend::waylandUnsupported},
        {"wayland-1", nullptr, "GNOME", false, false, Backend::waylandUnsupported},
        {"wayland-1", "", "", false, false, Backend::waylandUnsupported}, // empty values are unset
        // GNOME's service wins over stray sway variables; an X11 session stays X11's.
        {"wayland-0", "/tmp/sway.sock", "sway", true, true, Backend::gnome},
        {nullptr, "/tmp/sway.sock", "sway", true, false, Backend::x11},
    };
    for (const Case& c : cases) {
        gWaylandDisplay = c.waylandDisplay;
        // With XDG_SESSION_TYPE unset, only WAYLAND_DISPLAY marks a Wayland session, so the last
        // row stays x11.
        gSessionType = nullptr;
        gSwaySock = c.swaySock;
        gCurrentDesktop = c.currentDesktop;
        gRegistryHasScreencopy = c.registryHasScreencopy;
        gBusHasRemoteDesktop = c.busHasRemoteDesktop;
        const DesktopSession session = decideDesktopSession(fakeEnvironment, fakeBus, fakeRegistry);
        EXPECT_EQ(session.backend, c.expected) << (c.swaySock ? c.swaySock : "(unset)") << " / "
                                               << (c.currentDesktop ? c.currentDesktop : "(unset)")
                                               << " / " << c.registryHasScreencopy;
        EXPECT_FALSE(session.reason.empty());
    }
}

TEST(DesktopSessionTest, AKdeWaylandSessionIsKwinsByItsDesktopNameOrItsBus) {
    using Backend = DesktopSession::Backend;
    // "ubuntu:KDE" shows that XDG_CURRENT_DESKTOP is read as a colon-separated list, with each
    // entry compared whole.
    struct Case {
        const char* waylandDisplay;
        const char* currentDesktop;
        bool busHasKwin;
        bool busHasRemoteDesktop;
        Backend expected;
    } cases[] = {
        {"wayland-0", "KDE", false, false, Backend::kde},
        {"wayland-0", "ubuntu:KDE", false, false, Backend::kde}, // one name of a list
        {"wayland-0", "KDEX:GNOME", false, false, Backend::waylandUnsupported}, // whole names only
        {"wayland-0", nullptr, true, false, Backend::kde},
        {"wayland-0", "KDE", false, true, Backend::gnome}, // the remote-desktop service first
        {nullptr, "KDE", true, false, Backend::x11},       // an X11 Plasma session
    };
    for (const Case& c : cases) {
        gWaylandDisplay = c.waylandDisplay;
        gSessionType = nullptr;
        gSwaySock = nullptr;
        gRegistryHasScreencopy = false;
        gCurrentDesktop = c.currentDesktop;
        gBusHasKwin = c.busHasKwin;
        gBusHasRemoteDesktop = c.busHasRemoteDesktop;
        const DesktopSession session = decideDesktopSession(fakeEnvironment, fakeBus, fakeRegistry);
        EXPECT_EQ(session.backend, c.expected)
            << (c.waylandDisplay ? c.waylandDisplay : "(unset)") << " / "
            << (c.currentDesktop ? c.currentDesktop : "(unset)") << " / " << c.busHasKwin;
        EXPECT_FALSE(session.reason.empty());
    }
    // Restores the KDE-related globals, because the earlier tests never set KWin's flag and rely
    // on it being false.
    gCurrentDesktop = nullptr;
    gBusHasKwin = false;
}

// The log line of a Wayland session the host cannot use says exactly what is served there.
TEST(DesktopSessionTest, AnUnusableWaylandSessionSaysWhatXwaylandStillServes) {
    // Every global is assigned here so that the reason does not depend on which tests ran before.
    gWaylandDisplay = "wayland-0";
    gSessionType = "wayland";
    gBusHasRemoteDesktop = false;
    gSwaySock = nullptr;
    gCurrentDesktop = nullptr;
    gRegistryHasScreencopy = false;
    gBusHasKwin = false;
    EXPECT_EQ(decideDesktopSession(fakeEnvironment, fakeBus, fakeRegistry).reason,
              "desktop: this Wayland session's compositor offers no remote-desktop service the "
              "host can use; displays, display streams and input are unavailable (Xwayland sees "
              "only X11 applications); windows, applications and the clipboard are Xwayland's "
              "where it runs");
}

} // namespace
} // namespace zelto
