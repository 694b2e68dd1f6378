#include "host/platform/wayland/SessionFacts.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/platform/x11/X11Probe.h"

namespace zelto {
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
    static const wl_registry_listener listener = {
        [](void* data, wl_registry*, std::uint32_t, const char* name, std::uint32_t) {
            auto* s = static_cast<Search*>(data);
            if (std::strcmp(name, s->interface) == 0)
                s->found = true;
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &search);
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return search.found;
}

} // namespace

bool SessionFacts::wayland() const {
    return !waylandDisplay.empty() || sessionType == "wayland";
}

bool SessionFacts::namesDesktop(std::string_view name) const {
    for (const auto& listed : currentDesktops)
        if (listed == name)
            return true;
    return false;
}

std::vector<std::string> desktopNames(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (const auto name = list.substr(0, colon); !name.empty())
            names.emplace_back(name);
        if (colon == std::string_view::npos)
            break;
        list.remove_prefix(colon + 1);
    }
    return names;
}

SessionFacts
SessionFacts::fromEnvironment(const std::function<const char*(const char*)>& environment) {
    const auto read = [&environment](const char* name) {
        const char* value = environment(name);
        return std::string(value != nullptr ? value : "");
    };
    SessionFacts facts;
    facts.waylandDisplay = read("WAYLAND_DISPLAY");
    facts.sessionType = read("XDG_SESSION_TYPE");
    facts.swaySocket = read("SWAYSOCK");
    facts.xDisplay = read("DISPLAY");
    facts.currentDesktops = desktopNames(read("XDG_CURRENT_DESKTOP"));
    return facts;
}

SessionFacts SessionFacts::current() {
    SessionFacts facts =
        fromEnvironment([](const char* name) -> const char* { return std::getenv(name); });
    facts.busHasName = &zelto::sessionBusHasName;
    facts.waylandOffers = &waylandRegistryOffers;
    facts.waylandAnswers = &zelto::waylandDisplayAnswers;
    facts.xDisplayOpens = &zelto::x11DisplayOpens;
    return facts;
}

bool sessionBusHasName(const char* name) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    const int rc =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name);
    if (rc >= 0 && sd_bus_message_read(reply, "b", &has) < 0)
        has = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return rc >= 0 && has != 0;
}

bool waylandDisplayAnswers() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name)
        return false;
    std::string path = name;
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || *runtime != '/')
            return false;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

} // namespace zelto
