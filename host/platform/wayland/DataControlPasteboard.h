#pragma once
// The clipboard of a Wayland compositor that offers data control (wlroots compositors such as
// sway, and kwin) as a Pasteboard, through a DataControlSession: text and PNG both ways, TIFF when
// an owner offers it, without a window or the keyboard focus. What is read and offered is
// SessionPasteboard's (the formats GNOME's clipboard reads); data control always tells the
// owner's types, so only the best is read.
//
// A compositor that goes away ends the pasteboard: reads answer nothing at once, writes change
// nothing.
//
// Threads: any, at once from several; see DataControlSession for who waits on whom.
#include <memory>

#include "host/platform/wayland/SessionPasteboard.h"

namespace zelto {

class DataControlPasteboard final : public SessionPasteboard {
public:
    // Opens the session. Throws PasteboardError when there is no compositor, it offers no data
    // control or no seat.
    static std::shared_ptr<DataControlPasteboard> open();
    // Whether the session's compositor offers data control (one roundtrip on a connection of its
    // own; false without a compositor).
    static bool offered();

private:
    using SessionPasteboard::SessionPasteboard;
};

} // namespace zelto
