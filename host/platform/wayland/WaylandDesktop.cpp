#include "host/platform/wayland/WaylandDesktop.h"

#include "host/base/Log.h"
#include "host/platform/wayland/DataControlPasteboard.h"
#include "host/platform/x11/X11Pasteboard.h"

namespace zelto {

std::shared_ptr<Pasteboard> WaylandDesktop::openDataControlOrXwayland() {
    if (!DataControlPasteboard::offered())
        return X11Pasteboard::open();
    auto pasteboard = DataControlPasteboard::open();
    Log::clipboard.trace("clipboard: the compositor's data control (zwlr_data_control_manager_v1)");
    return pasteboard;
}

} // namespace zelto
