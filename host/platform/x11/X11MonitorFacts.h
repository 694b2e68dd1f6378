#pragma once
// What the X server knows of the monitors beyond their geometry: a monitor's own name, read from
// the EDID its output publishes (the display descriptor tagged 0xFC), and the desktop's scale for
// its user interface, read from the Xft.dpi resource (RESOURCE_MANAGER on the root window; 96 dpi
// is 1.0, 192 is 2.0). The parsers are pure; the readers ask the server once per call.
//
// Threads: any; the readers use the connection the caller gives.
#include <xcb/randr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/x11/X11Connection.h"

namespace zelto {

// The monitor name of an EDID base block: the text of its first 0xFC descriptor up to the line
// feed, trailing blanks removed, bytes outside printable ASCII dropped. Nothing for a block that
// is short, has a wrong header or names no monitor.
std::optional<std::string> edidMonitorName(const std::vector<std::uint8_t>& edid);

// The scale of an Xft.dpi value in X resources text ("Xft.dpi:\t144" gives 1.5); nothing when the
// resource is absent or is not a positive number.
std::optional<double> xftDpiScale(std::string_view resources);

// The monitor name from the EDID of `output`, or nothing.
std::optional<std::string> readMonitorName(X11Connection& x, xcb_randr_output_t output);
// The desktop's scale from Xft.dpi, or nothing when it is not set.
std::optional<double> readDesktopScale(X11Connection& x);

} // namespace zelto
