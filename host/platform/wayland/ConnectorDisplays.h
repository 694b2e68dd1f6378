#pragma once
// A Wayland compositor's outputs as displays known by their connector, whichever compositor
// reported them (mutter's display service, kwin's outputs, sway's IPC): the id every backend
// gives a connector, and which display a global point falls on.
//
// Threads: plain records and pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/ScreenContent.h"

namespace zelto {

struct ConnectorDisplay {
    ContentDisplay display;
    std::string connector;
};

// A stable, non-zero id for a connector name ("Meta-0", "DP-1").
std::uint32_t displayIDForConnector(std::string_view connector);
// The display that contains the global point, else the nearest one; nullptr when there are none.
const ConnectorDisplay* displayForPoint(const std::vector<ConnectorDisplay>& displays, double x,
                                        double y);

} // namespace zelto
