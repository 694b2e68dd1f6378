#include "host/platform/gnome/DesktopSession.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zelto {
namespace {

// The environment and bus of one case, read through plain function pointers.
const char* gWaylandDisplay = nullptr;
const char* gSessionType = nullptr;
bool gBusHasRemoteDesktop = false;

const char* fakeEnvironment(const char* name) {
    if (std::strcmp(name, "WAYLAND_DISPLAY") == 0)
        return gWaylandDisplay;
    if (std::strcmp(name, "XDG_SESSION_TYPE") == 0)
        return gSessionType;
    return nullptr;
}

bool fakeBus(const char* name) {
    return gBusHasRemoteDesktop && std::strcmp(name, "org.gnome.Mutter.RemoteDesktop") == 0;
}

TEST(DesktopSessionTest, TheSessionsOwnFactsChooseTheBackend) {
    using Backend = DesktopSession::Backend;
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        bool busHasRemoteDesktop;
        Backend expected;
    } cases[] = {
        {nullptr, nullptr, false, Backend::x11},
        {nullptr, "x11", true, Backend::x11},   // the service alone does not make a Wayland session
        {"", "", true, Backend::x11},           // empty values are unset
        {"wayland-0", nullptr, true, Backend::gnome},
        {nullptr, "wayland", true, Backend::gnome},
        {"wayland-0", "x11", true, Backend::gnome},
        {"wayland-0", "wayland", false, Backend::waylandUnsupported},
    };
    for (const Case& c : cases) {
        gWaylandDisplay = c.waylandDisplay;
        gSessionType = c.sessionType;
        gBusHasRemoteDesktop = c.busHasRemoteDesktop;
        const DesktopSession session = decideDesktopSession(fakeEnvironment, fakeBus);
        EXPECT_EQ(session.backend, c.expected)
            << (c.waylandDisplay ? c.waylandDisplay : "(unset)") << " / "
            << (c.sessionType ? c.sessionType : "(unset)") << " / " << c.busHasRemoteDesktop;
        EXPECT_FALSE(session.reason.empty());
    }
}

// The log line of a Wayland session the host cannot use says exactly what is served there.
TEST(DesktopSessionTest, AnUnusableWaylandSessionSaysWhatXwaylandStillServes) {
    gWaylandDisplay = "wayland-0";
    gSessionType = "wayland";
    gBusHasRemoteDesktop = false;
    EXPECT_EQ(decideDesktopSession(fakeEnvironment, fakeBus).reason,
              "desktop: this Wayland session's compositor offers no remote-desktop service the "
              "host can use; displays, display streams and input are unavailable (Xwayland sees "
              "only X11 applications); windows, applications and the clipboard are Xwayland's "
              "where it runs");
}

} // namespace
} // namespace zelto
