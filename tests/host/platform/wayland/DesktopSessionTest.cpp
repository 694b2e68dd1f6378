/*
 * Tests how the host picks its desktop backend from environment variables, names present on the
 * session bus and interfaces in the compositor's registry. Each case fills a Facts value, which
 * decide copies into one global so that capture-free function pointers can answer
 * decideDesktopSession's lookups. Every decision must also carry a non-empty reason, and the last
 * test fixes that reason's full text for a Wayland session no backend serves.
 */
#include "host/platform/wayland/DesktopSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace zelto {
namespace {

using Backend = DesktopSession::Backend;

// The environment, bus and registry of one case: unset and absent unless named.
struct Facts {
    // The case tables set these with designated initializers, which must name the fields in this
    // declaration order, so reordering them breaks the tables.
    const char* waylandDisplay = nullptr;
    const char* sessionType = nullptr;
    const char* swaySock = nullptr;
    const char* currentDesktop = nullptr;
    bool busHasRemoteDesktop = false;
    bool registryHasScreencopy = false;
    bool busHasKwin = false;
};

// Prints a case in failure messages; a null variable shows as (unset), while an empty one prints
// as nothing.
std::ostream& operator<<(std::ostream& out, const Facts& f) {
    const auto value = [](const char* v) { return v ? v : "(unset)"; };
    return out << "WAYLAND_DISPLAY " << value(f.waylandDisplay) << ", XDG_SESSION_TYPE "
               << value(f.sessionType) << ", SWAYSOCK " << value(f.swaySock)
               << ", XDG_CURRENT_DESKTOP " << value(f.currentDesktop) << ", remote desktop "
               << f.busHasRemoteDesktop << ", screencopy " << f.registryHasScreencopy << ", kwin "
               << f.busHasKwin;
}

// The case being decided, read through plain function pointers.
Facts gFacts;

// Answers only the four variables the decision is tested on; any other name reads as unset.
const char* fakeEnvironment(const char* name) {
    if (std::strcmp(name, "WAYLAND_DISPLAY") == 0)
        return gFacts.waylandDisplay;
    if (std::strcmp(name, "XDG_SESSION_TYPE") == 0)
        return gFacts.sessionType;
    if (std::strcmp(name, "SWAYSOCK") == 0)
        return gFacts.swaySock;
    if (std::strcmp(name, "XDG_CURRENT_DESKTOP") == 0)
        return gFacts.currentDesktop;
    return nullptr;
}

// Only KWin's name and Mutter's remote-desktop name can be present; every other bus name reads as
// absent.
bool fakeBus(const char* name) {
    if (std::strcmp(name, "org.kde.KWin") == 0)
        return gFacts.busHasKwin;
    return gFacts.busHasRemoteDesktop && std::strcmp(name, "org.gnome.Mutter.RemoteDesktop") == 0;
}

// Reports the wlroots screencopy manager when the case says so, and no other interface.
bool fakeRegistry(const char* interface) {
    return gFacts.registryHasScreencopy &&
           std::strcmp(interface, "zwlr_screencopy_manager_v1") == 0;
}

// The decision for `facts`; `registry` null asks no compositor's registry.
DesktopSession decide(const Facts& facts, bool (*registry)(const char*) = fakeRegistry) {
    // The fakes read gFacts, so it is set before the call, and each call overwrites the previous
    // case.
    gFacts = facts;
    return decideDesktopSession(fakeEnvironment, fakeBus, registry);
}

// Checks both the backend and that a reason was given, printing the case's facts on failure.
void expectBackend(const Facts& facts, Backend expected,
                   bool (*registry)(const char*) = fakeRegistry) {
    const DesktopSession session = decide(facts, registry);
    EXPECT_EQ(session.backend, expected) << facts;
    EXPECT_FALSE(session.reason.empty()) << facts;
}

TEST(DesktopSessionTest, TheSessionsOwnFactsChooseTheBackend) {
    // Registry lookups are left out here, so only the variables and the remote-desktop name
    // decide. Either WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland makes a Wayland session, even
    // when the other says x11; without either the backend is x11 whatever the bus holds, and with
    // one the remote-desktop service selects gnome, else waylandUnsupported.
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
    for (const Case& c : cases)
        expectBackend({.waylandDisplay = c.waylandDisplay,
                       .sessionType = c.sessionType,
                       .busHasRemoteDesktop = c.busHasRemoteDesktop},
                      c.expected, nullptr);
}

TEST(DesktopSessionTest, AWlrootsCompositorIsKnownByItsSocketItsNameOrItsScreencopy) {
    // The remote-desktop service is checked before any wlroots sign, and with no Wayland variable
    // the backend stays x11 despite sway values. Otherwise SWAYSOCK, a matching desktop name or
    // the screencopy interface picks wlroots; a name that merely starts with sway does not, and
    // empty values count as unset.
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
    for (const Case& c : cases)
        expectBackend({.waylandDisplay = c.waylandDisplay,
                       .swaySock = c.swaySock,
                       .currentDesktop = c.currentDesktop,
                       .busHasRemoteDesktop = c.busHasRemoteDesktop,
                       .registryHasScreencopy = c.registryHasScreencopy},
                      c.expected);
}

TEST(DesktopSessionTest, AKdeWaylandSessionIsKwinsByItsDesktopNameOrItsBus) {
    // XDG_CURRENT_DESKTOP is a colon-separated list matched by whole names, so ubuntu:KDE is kde
    // but KDEX:GNOME is not; KWin on the bus alone also suffices. The remote-desktop service still
    // takes priority, and without a Wayland variable a Plasma session stays x11.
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
    for (const Case& c : cases)
        expectBackend({.waylandDisplay = c.waylandDisplay,
                       .currentDesktop = c.currentDesktop,
                       .busHasRemoteDesktop = c.busHasRemoteDesktop,
                       .busHasKwin = c.busHasKwin},
                      c.expected);
}

// The log line of a Wayland session the host cannot use says exactly what is served there.
TEST(DesktopSessionTest, AnUnusableWaylandSessionSaysWhatXwaylandStillServes) {
    // No remote-desktop service, wlroots sign or KWin is present and the registry fake reports
    // nothing, so this session falls to waylandUnsupported; its reason is compared whole, so any
    // change to that wording must change this text too.
    EXPECT_EQ(decide({.waylandDisplay = "wayland-0", .sessionType = "wayland"}).reason,
              "desktop: this Wayland session's compositor offers no remote-desktop service the "
              "host can use; displays, display streams and input are unavailable (Xwayland sees "
              "only X11 applications); windows, applications and the clipboard are Xwayland's "
              "where it runs");
}

} // namespace
} // namespace zelto
