/*
 * Decides which desktop backend serves this process by checking in a fixed order: whether the
 * session is Wayland at all, then GNOME's remote-desktop bus name, then KDE, then wlroots, and
 * otherwise an unsupported Wayland session. The environment, session-bus and registry lookups are
 * passed in as function pointers, so decideDesktopSession holds only the ordering, while
 * detectDesktopSession binds it to getenv, a real bus call and a real registry roundtrip.
 */
#include "host/platform/wayland/DesktopSession.h"

#include <systemd/sd-bus.h>
#include <wayland-client.h>

#include <cstdlib>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zelto {
namespace {

constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kKwinName = "org.kde.KWin";

bool isSet(const char* value) {
    return value != nullptr && *value != '\0';
}

// XDG_CURRENT_DESKTOP is a colon-separated list ("KDE", "ubuntu:GNOME").
bool desktopListNames(const char* list, std::string_view name) {
    if (!isSet(list))
        return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        if (rest.substr(0, colon) == name)
            return true;
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

} // namespace

bool sessionBusHasName(const char* name) {
    sd_bus* bus = nullptr;
    // Without a user bus there is nothing to ask, so the answer is false.
    if (sd_bus_open_user(&bus) < 0)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    const int rc =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name);
    // A failed call or a reply without a boolean counts as no owner; reply, error and bus are
    // released unconditionally below.
    if (rc >= 0 && sd_bus_message_read(reply, "b", &has) < 0)
        has = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return rc >= 0 && has != 0;
}

namespace {

// Whether the session's compositor lists `interface` among its globals (one roundtrip).
bool waylandRegistryOffers(const char* interface) {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr)
        return false;
    struct Search {
        const char* interface;
        bool found;
    } search{interface, false};
    // Static so the listener outlives the registry that points at it; only the global event does
    // anything, and a matching interface name sets found.
    static const wl_registry_listener listener = {
        [](void* data, wl_registry*, std::uint32_t, const char* name, std::uint32_t) {
            auto* s = static_cast<Search*>(data);
            if (std::strcmp(name, s->interface) == 0)
                s->found = true;
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &search);
    // One roundtrip delivers every global the compositor announces before search.found is read.
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return search.found;
}

// XDG_CURRENT_DESKTOP is a colon-separated list ("sway", "sway:wlroots").
bool desktopNamesSway(const char* value) {
    if (!isSet(value))
        return false;
    std::string names(value);
    std::size_t start = 0;
    while (start <= names.size()) {
        const auto end = std::min(names.find(':', start), names.size());
        // Compares the entry case-insensitively and requires exactly four characters, so "Sway"
        // matches but "swayfx", or the empty entry after a trailing colon, does not.
        if (strncasecmp(names.c_str() + start, "sway", end - start) == 0 && end - start == 4)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

DesktopSession decideDesktopSession(const char* (*environment)(const char*),
                                    bool (*busHasName)(const char*),
                                    bool (*waylandOffers)(const char*)) {
    const char* waylandDisplay = environment("WAYLAND_DISPLAY");
    const char* sessionType = environment("XDG_SESSION_TYPE");
    // Either variable is enough; DISPLAY is not consulted, so Xwayland's DISPLAY alone never
    // counts as an X11 session here.
    const bool wayland =
        isSet(waylandDisplay) || (isSet(sessionType) && std::strcmp(sessionType, "wayland") == 0);
    if (!wayland)
        return {DesktopSession::Backend::x11,
                "desktop: X11 serves the screen, input, displays and the clipboard (not a Wayland "
                "session)"};
    // GNOME's service is checked first, so a session whose bus has both names is served as GNOME.
    if (busHasName(kRemoteDesktopName))
        return {
            DesktopSession::Backend::gnome,
            "desktop: GNOME's remote-desktop service serves the screen, input, displays and "
            "the clipboard (a Wayland session whose bus offers org.gnome.Mutter.RemoteDesktop); "
            "windows and applications are Xwayland's"};
    if (desktopListNames(environment("XDG_CURRENT_DESKTOP"), "KDE") || busHasName(kKwinName))
        return {DesktopSession::Backend::kde,
                "desktop: kwin serves the screen, input, displays, windows and applications (a "
                "KDE Plasma Wayland session)"};
    // Cheapest facts first: the registry roundtrip happens only when neither SWAYSOCK nor
    // XDG_CURRENT_DESKTOP names sway, and never when waylandOffers is null.
    if (isSet(environment("SWAYSOCK")) || desktopNamesSway(environment("XDG_CURRENT_DESKTOP")) ||
        (waylandOffers != nullptr && waylandOffers("zwlr_screencopy_manager_v1")))
        return {DesktopSession::Backend::wlroots,
                "desktop: the wlroots compositor serves the screen (screencopy), input (virtual "
                "pointer and keyboard), displays and windows (sway's IPC) (a Wayland session of "
                "sway or a compositor offering zwlr_screencopy_manager_v1)"};
    return {DesktopSession::Backend::waylandUnsupported,
            "desktop: this Wayland session's compositor offers no remote-desktop service the host "
            "can use; displays, display streams and input are unavailable (Xwayland sees only X11 "
            "applications); windows, applications and the clipboard are Xwayland's where it runs"};
}

DesktopSession detectDesktopSession() {
    // A capture-less lambda converts to the plain function pointer the decision takes.
    return decideDesktopSession([](const char* name) -> const char* { return std::getenv(name); },
                                sessionBusHasName, waylandRegistryOffers);
}

} // namespace zelto
