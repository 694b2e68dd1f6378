/*
 * Turns DisplayConfig's GetCurrentState reply into the host's display list. readDisplayState makes
 * the call, and parseDisplayState walks the reply into a MutterDisplayState: physical monitors
 * with the size of their current mode, logical monitors with place, scale, transform, primary flag
 * and connectors, and the layout mode. displaysFromState then makes at most one ConnectorDisplay
 * per logical monitor. A reply that does not parse ends in whatever busCheck raises.
 */
#include "host/platform/gnome/MutterDisplays.h"

#include <algorithm>
#include <cmath>

#include "host/platform/gnome/BusLoop.h"

namespace zelto {

namespace {

// Empty strings and the placeholders "unknown" and "Unknown" count as no value.
bool isKnown(const std::string& s) {
    return !s.empty() && s != "unknown" && s != "Unknown";
}

// Prefers the display name unless it is the placeholder "Unknown Display", then vendor and product
// joined by a space, then the connector. For example, vendor "AB" with product "X1" gives "AB X1",
// and both unknown gives the connector.
std::string monitorName(const MutterMonitor& m) {
    if (isKnown(m.displayName) && m.displayName != "Unknown Display")
        return m.displayName;
    std::string name;
    if (isKnown(m.vendor))
        name = m.vendor;
    if (isKnown(m.product))
        name += (name.empty() ? "" : " ") + m.product;
    return name.empty() ? m.connector : name;
}

} // namespace

std::vector<ConnectorDisplay> displaysFromState(const MutterDisplayState& state) {
    std::vector<ConnectorDisplay> displays;
    // A logical monitor becomes a display only when one of its connectors names a known monitor
    // with a current mode (nonzero size). The first such connector supplies name, id and size, so
    // a logical monitor showing several monitors still yields one display, and one with none is
    // skipped.
    for (const auto& logical : state.logicalMonitors) {
        const MutterMonitor* monitor = nullptr;
        for (const auto& connector : logical.connectors) {
            auto it =
                std::find_if(state.monitors.begin(), state.monitors.end(),
                             [&](const MutterMonitor& m) { return m.connector == connector; });
            if (it != state.monitors.end() && it->width > 0 && it->height > 0) {
                monitor = &*it;
                break;
            }
        }
        if (!monitor)
            continue;
        // A scale of zero or less is read as 1, which keeps the division below finite.
        const double scale = logical.scale > 0 ? logical.scale : 1.0;
        // A quarter or three-quarter turn swaps the picture's sides (flipped ones too).
        const bool turned = (logical.transform % 2) == 1;
        // A 1920×1080 mode with transform 1 gives a 1080×1920 display.
        const int pixelWidth = turned ? monitor->height : monitor->width;
        const int pixelHeight = turned ? monitor->width : monitor->height;
        ConnectorDisplay d;
        d.connector = monitor->connector;
        d.display.id = displayIDForConnector(monitor->connector);
        d.display.name = monitorName(*monitor);
        d.display.pixelWidth = pixelWidth;
        d.display.pixelHeight = pixelHeight;
        d.display.isMain = logical.primary;
        d.display.desktopScale = scale;
        // With layoutMode 1 the bounds' size is the pixel size divided by the scale, so 2560×1440
        // at scale 2 gives 1280×720 at the logical x and y. Otherwise the bounds are in pixels and
        // scale is 1, while desktopScale still carries the monitor's scale.
        if (state.layoutMode == 1) {
            d.display.scale = scale;
            d.display.bounds =
                Rect{static_cast<double>(logical.x), static_cast<double>(logical.y),
                     std::round(pixelWidth / scale), std::round(pixelHeight / scale)};
        } else {
            d.display.scale = 1.0;
            d.display.bounds =
                Rect{static_cast<double>(logical.x), static_cast<double>(logical.y),
                     static_cast<double>(pixelWidth), static_cast<double>(pixelHeight)};
        }
        displays.push_back(std::move(d));
    }
    // When no logical monitor is primary, the first display is marked main, so a nonempty list
    // always has exactly one main display in that case.
    if (!displays.empty() &&
        std::none_of(displays.begin(), displays.end(),
                     [](const ConnectorDisplay& d) { return d.display.isMain; }))
        displays.front().display.isMain = true;
    return displays;
}

namespace {

// Reads an a{sv} and keeps the string value of `key` (others skipped).
void readProperties(sd_bus_message* m, const char* key, std::string* value,
                    std::uint32_t* uintValue = nullptr, const char* uintKey = nullptr) {
    // Can also read a uint under uintKey; an entry whose key matches but whose variant has another
    // type is skipped, leaving the output as it was. Keys passed as nullptr match nothing.
    busCheck(sd_bus_message_enter_container(m, 'a', "{sv}"), "display state");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        busCheck(sd_bus_message_read(m, "s", &name), "display state");
        if (key && value && std::string_view(name) == key &&
            sd_bus_message_verify_type(m, 'v', "s") > 0) {
            const char* s = nullptr;
            busCheck(sd_bus_message_read(m, "v", "s", &s), "display state");
            *value = s;
        } else if (uintKey && uintValue && std::string_view(name) == uintKey &&
                   sd_bus_message_verify_type(m, 'v', "u") > 0) {
            busCheck(sd_bus_message_read(m, "v", "u", uintValue), "display state");
        } else {
            busCheck(sd_bus_message_skip(m, "v"), "display state");
        }
        busCheck(sd_bus_message_exit_container(m), "display state");
    }
    busCheck(sd_bus_message_exit_container(m), "display state");
}

} // namespace

// Reads in the reply's order: serial, monitors, logical monitors, then the global properties. Each
// container entered is exited before the next read, or later reads would land inside the wrong
// one.
MutterDisplayState parseDisplayState(sd_bus_message* m) {
    MutterDisplayState state;
    std::uint32_t serial = 0;
    // The serial is read only to move past it.
    busCheck(sd_bus_message_read(m, "u", &serial), "display state");
    busCheck(sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})"),
             "display state");
    while (sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}") > 0) {
        MutterMonitor monitor;
        const char* connector = nullptr;
        const char* vendor = nullptr;
        const char* product = nullptr;
        const char* monitorSerial = nullptr;
        busCheck(sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &monitorSerial),
                 "display state");
        monitor.connector = connector;
        monitor.vendor = vendor;
        monitor.product = product;
        busCheck(sd_bus_message_enter_container(m, 'a', "(siiddada{sv})"), "display state");
        while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
            const char* modeID = nullptr;
            std::int32_t width = 0;
            std::int32_t height = 0;
            double refresh = 0;
            // The refresh rate and preferred scale are read only to reach the next fields.
            double preferredScale = 0;
            busCheck(sd_bus_message_read(m, "siidd", &modeID, &width, &height, &refresh,
                                         &preferredScale),
                     "display state");
            // The mode's list of supported scales is not needed.
            busCheck(sd_bus_message_skip(m, "ad"), "display state");
            // Only "is-current" matters here; it is a boolean.
            busCheck(sd_bus_message_enter_container(m, 'a', "{sv}"), "display state");
            bool current = false;
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* name = nullptr;
                busCheck(sd_bus_message_read(m, "s", &name), "display state");
                int flag = 0;
                if (std::string_view(name) == "is-current" &&
                    sd_bus_message_verify_type(m, 'v', "b") > 0) {
                    busCheck(sd_bus_message_read(m, "v", "b", &flag), "display state");
                    current = flag != 0;
                } else {
                    busCheck(sd_bus_message_skip(m, "v"), "display state");
                }
                busCheck(sd_bus_message_exit_container(m), "display state");
            }
            busCheck(sd_bus_message_exit_container(m), "display state");
            busCheck(sd_bus_message_exit_container(m), "display state");
            // Only the mode flagged current sets the size; a monitor with no current mode stays
            // 0×0, and displaysFromState skips it.
            if (current) {
                monitor.width = width;
                monitor.height = height;
            }
        }
        busCheck(sd_bus_message_exit_container(m), "display state");
        readProperties(m, "display-name", &monitor.displayName);
        busCheck(sd_bus_message_exit_container(m), "display state");
        state.monitors.push_back(std::move(monitor));
    }
    busCheck(sd_bus_message_exit_container(m), "display state");

    busCheck(sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})"), "display state");
    while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
        MutterLogicalMonitor logical;
        int primary = 0;
        busCheck(sd_bus_message_read(m, "iidub", &logical.x, &logical.y, &logical.scale,
                                     &logical.transform, &primary),
                 "display state");
        logical.primary = primary != 0;
        busCheck(sd_bus_message_enter_container(m, 'a', "(ssss)"), "display state");
        const char* connector = nullptr;
        const char* vendor = nullptr;
        const char* product = nullptr;
        const char* monitorSerial = nullptr;
        // Reading stops when the array has no more entries; only each entry's connector is kept.
        while (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &monitorSerial) > 0)
            logical.connectors.emplace_back(connector);
        busCheck(sd_bus_message_exit_container(m), "display state");
        // The logical monitor's own properties are not used.
        busCheck(sd_bus_message_skip(m, "a{sv}"), "display state");
        busCheck(sd_bus_message_exit_container(m), "display state");
        state.logicalMonitors.push_back(std::move(logical));
    }
    busCheck(sd_bus_message_exit_container(m), "display state");
    // Only layout-mode is taken from the global properties; without it, layoutMode keeps its
    // default.
    readProperties(m, nullptr, nullptr, &state.layoutMode, "layout-mode");
    return state;
}

MutterDisplayState readDisplayState(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusReply reply;
    // GetCurrentState takes no arguments, hence the empty signature.
    const int rc = sd_bus_call_method(
        bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
        "org.gnome.Mutter.DisplayConfig", "GetCurrentState", &error, &reply.message, "");
    if (rc < 0)
        busFail(rc, error, "cannot read the compositor's monitors");
    return parseDisplayState(reply.message);
}

} // namespace zelto
