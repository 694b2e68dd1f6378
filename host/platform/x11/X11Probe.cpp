/*
 * Opens a throwaway connection to $DISPLAY only to learn whether it succeeds, then closes it; an
 * unset or empty DISPLAY counts as no display.
 */
#include "host/platform/x11/X11Probe.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace zelto {

bool x11DisplayOpens() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return ok;
}

} // namespace zelto
