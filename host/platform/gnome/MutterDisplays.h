#pragma once
// The compositor's monitors as displays: org.gnome.Mutter.DisplayConfig's GetCurrentState read
// into plain records, and the pure rules that make displays of them. One display per active
// logical monitor (its first monitor when it mirrors several), with
// - an id that stays the same for a connector across restarts (a hash of the connector name),
// - the monitor's own name (the compositor's display name, else vendor and product), else the
//   connector,
// - bounds in the compositor's logical points and the current mode's pixel size,
// - the main display where the compositor says primary.
//
// Threads: pure functions; `readDisplayState` uses the caller's bus on the caller's thread.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/ScreenContent.h"
#include "host/platform/wayland/ConnectorDisplays.h"

namespace zelto {

struct MutterMonitor {
    std::string connector;
    std::string vendor;
    std::string product;
    std::string displayName;
    // The current mode; 0 when the monitor has none (it is off).
    int width = 0;
    int height = 0;
};

struct MutterLogicalMonitor {
    int x = 0;
    int y = 0;
    double scale = 1.0;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<std::string> connectors;
};

struct MutterDisplayState {
    std::vector<MutterMonitor> monitors;
    std::vector<MutterLogicalMonitor> logicalMonitors;
    // 1: logical layout (positions and sizes in points, pixels = points x scale); 2: physical
    // layout (positions in pixels, the scale only enlarges what is drawn).
    std::uint32_t layoutMode = 2;
};

// The displays of a state, in the compositor's order of logical monitors; one is main.
std::vector<ConnectorDisplay> displaysFromState(const MutterDisplayState& state);

// Calls GetCurrentState on `bus`; throws MutterError.
MutterDisplayState readDisplayState(sd_bus* bus);
// Reads GetCurrentState's reply `m` (positioned at its start); throws MutterError.
MutterDisplayState parseDisplayState(sd_bus_message* m);

} // namespace zelto
