/*
 * Decides which desktop backend the host uses. A session counts as Wayland when WAYLAND_DISPLAY is
 * set or XDG_SESSION_TYPE is "wayland". Only then is the session bus asked whether the
 * compositor's remote-desktop name has an owner, which picks gnome or waylandUnsupported. Each
 * answer carries a line for the log.
 */
#include "host/platform/gnome/DesktopSession.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

namespace zelto {
namespace {

constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

} // namespace

// Opens a short-lived connection of its own and asks the bus daemon's NameHasOwner. Any failure to
// connect, call or read the reply counts as false.
bool sessionBusHasName(const char* name) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    const int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                      name);
    if (rc >= 0 && sd_bus_message_read(reply, "b", &has) < 0)
        has = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return rc >= 0 && has != 0;
}

// The environment lookup and the bus query are passed in, so the decision can run without a real
// environment or bus. For example, XDG_SESSION_TYPE "x11" with WAYLAND_DISPLAY unset yields x11
// without querying the bus.
DesktopSession decideDesktopSession(const char* (*environment)(const char*),
                                    bool (*busHasName)(const char*)) {
    const char* waylandDisplay = environment("WAYLAND_DISPLAY");
    const char* sessionType = environment("XDG_SESSION_TYPE");
    // Either variable alone is enough; a null or empty value counts as unset.
    const bool wayland =
        isSet(waylandDisplay) || (isSet(sessionType) && std::strcmp(sessionType, "wayland") == 0);
    if (!wayland)
        return {DesktopSession::Backend::x11,
                "desktop: X11 serves the screen, input, displays and the clipboard (not a Wayland "
                "session)"};
    if (busHasName(kRemoteDesktopName))
        return {DesktopSession::Backend::gnome,
                "desktop: GNOME's remote-desktop service serves the screen, input, displays and "
                "the clipboard (a Wayland session whose bus offers org.gnome.Mutter.RemoteDesktop); "
                "windows and applications are Xwayland's"};
    return {DesktopSession::Backend::waylandUnsupported,
            "desktop: this Wayland session's compositor offers no remote-desktop service the host "
            "can use; displays, display streams and input are unavailable (Xwayland sees only X11 "
            "applications); windows, applications and the clipboard are Xwayland's where it runs"};
}

// The real environment comes from std::getenv and the real bus query from sessionBusHasName.
DesktopSession detectDesktopSession() {
    return decideDesktopSession([](const char* name) -> const char* { return std::getenv(name); },
                                sessionBusHasName);
}

} // namespace zelto
