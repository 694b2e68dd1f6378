#pragma once
// One top-level window's own pixels through XComposite, on a capture's connection: the window is
// redirected (automatic, so the screen still shows it), watched with XDamage and structure
// events, and its backing pixmap is named, and named again whenever the window is mapped,
// reparented or resized (each gives it a new pixmap). While the window is unmapped the pixmap
// named last keeps its last picture. Its frame is the window's own area in root coordinates, as
// X11WindowList reports it.
//
// The window and application captures are built of these.
//
// Threads: one at a time (the owning capture's queue), no locks.
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/platform/CaptureStream.h"
#include "host/platform/x11/X11Connection.h"
#include "host/platform/x11/X11ImageGrabber.h"

namespace zelto {

class X11WindowPixmap {
public:
    // Redirects the window and reads its state. Throws CaptureError when it does not exist, has
    // pixels other than 32-bit or cannot be redirected. `extraEvents`: more events of the window
    // its capture wants (they arrive on the capture's connection).
    X11WindowPixmap(std::shared_ptr<X11Connection> x, xcb_window_t window,
                    std::uint32_t extraEvents = 0);
    ~X11WindowPixmap();

    X11WindowPixmap(const X11WindowPixmap&) = delete;
    X11WindowPixmap& operator=(const X11WindowPixmap&) = delete;

    // A connection of a capture's own to `display` ("": $DISPLAY), on a server that offers what
    // these need (Composite 0.2). Throws CaptureError, with the reason, when there is none.
    static std::shared_ptr<X11Connection> openConnection(const std::string& display);

    xcb_window_t window() const { return window_; }
    const Rect& frame() const { return frame_; }
    bool viewable() const { return viewable_; }
    bool gone() const { return gone_; }

    // Takes one event of the connection; true when it says this window's picture changed.
    bool handle(const xcb_generic_event_t* event);

    // The window's state, asked for in one go with other windows' and collected after.
    struct StateRequest {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
    };
    StateRequest askState() const;
    // False when the window is gone. A changed size or a new mapping asks for a new pixmap.
    bool takeState(const StateRequest& request);
    bool readState() { return takeState(askState()); }

    // Names the pixmap when needed and possible; true when a new one was named.
    bool refreshPixmap();
    // Names the pixmap when needed; true when the picture may have changed beyond the damage
    // handle() reported: a new pixmap, or a server that reports no damage at all (then every
    // tick may have changed).
    bool refreshUnreported() { return refreshPixmap() || !hasDamageReports(); }
    // Forgets the damage reported so far; later damage is reported again.
    void clearDamage();
    bool hasDamageReports() const { return damage_ != 0; }

    // The window's pixels (rows of width × 4 bytes, valid until the grabber's next grab), or
    // nullptr before the window was first shown.
    const std::uint8_t* grab(X11ImageGrabber& grabber, int& width, int& height);

private:
    std::shared_ptr<X11Connection> x_;
    const xcb_window_t window_;
    Rect frame_;
    int border_ = 0;
    bool viewable_ = false;
    bool gone_ = false;
    bool renamePixmap_ = true;
    xcb_pixmap_t pixmap_ = 0;
    int pixmapWidth_ = 0;
    int pixmapHeight_ = 0;
    int pixmapBorder_ = 0;
    xcb_damage_damage_t damage_ = 0;
    std::uint8_t damageEvent_ = 0;
};

} // namespace zelto
