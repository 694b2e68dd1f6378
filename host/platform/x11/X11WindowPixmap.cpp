/*
 * Keeps a server-side copy of one window's pixels through the Composite extension so it can be
 * captured. `openConnection` gives a connection with Composite 0.2 or later. The constructor
 * selects structure events, redirects the window, adds a Damage object when the server has one and
 * reads the first state. After that, `handle` and `askState`/`takeState` set a flag that
 * `refreshPixmap` acts on by naming a new backing pixmap; `grab` reads that pixmap's window area
 * and `clearDamage` rearms damage reports. The destructor undoes redirection, damage and event
 * selection unless the window was destroyed.
 */
#include "host/platform/x11/X11WindowPixmap.h"

#include <xcb/composite.h>

#include <string>

namespace zelto {

namespace {

// Waits for the checked request's outcome; any X error counts as refusal, and the error is freed
// either way.
bool accepted(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    ::free(error);
    return error == nullptr;
}

// Whether pixels of `depth` are stored in 32 bits, as grabs are read.
bool thirtyTwoBits(xcb_connection_t* c, std::uint8_t depth) {
    // Depths below 24 are refused without a lookup; otherwise the server's pixmap format for that
    // depth decides: depth 24 stored at 32 bits passes, depth 24 stored at 24 bits fails, and an
    // unlisted depth fails.
    if (depth < 24)
        return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); it.rem;
         xcb_format_next(&it))
        if (it.data->depth == depth)
            return it.data->bits_per_pixel == 32;
    return false;
}

} // namespace

std::shared_ptr<X11Connection> X11WindowPixmap::openConnection(const std::string& display) {
    std::shared_ptr<X11Connection> x;
    try {
        x = X11Connection::open(display.empty() ? nullptr : display.c_str());
    } catch (const X11Error& e) {
        throw CaptureError(e.what());
    }
    if (!x->hasComposite())
        throw CaptureError("the X server has no Composite extension");
    auto version = xanswer(x->get(), xcb_composite_query_version_reply,
                           xcb_composite_query_version(x->get(), 0, 4));
    // Version 0.4 is asked for; a server answering 0.1 is refused and 0.2 or later is accepted,
    // since naming window pixmaps needs 0.2.
    if (!version || (version->major_version == 0 && version->minor_version < 2))
        throw CaptureError("the X server's Composite extension is too old");
    return x;
}

X11WindowPixmap::X11WindowPixmap(std::shared_ptr<X11Connection> x, xcb_window_t window,
                                 std::uint32_t extraEvents)
    : x_(std::move(x)), window_(window) {
    xcb_connection_t* c = x_->get();
    const std::string name = "window " + std::to_string(window);
    auto geometry = xanswer(c, xcb_get_geometry_reply, xcb_get_geometry(c, window_));
    if (!geometry)
        throw CaptureError(name + " not found");
    if (!thirtyTwoBits(c, geometry->depth))
        throw CaptureError(name + " has an unsupported pixel format (depth " +
                           std::to_string(geometry->depth) + ")");
    // Events on the capture's own connection only: what the window's application selected is
    // its own.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | extraEvents;
    // The checked request turns a missing window into a CaptureError here instead of an error
    // arriving later.
    if (!accepted(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask)))
        throw CaptureError(name + " not found");
    // Automatic redirection keeps the server drawing the window on screen while its contents also
    // live in an off-screen pixmap that can be named.
    if (!accepted(
            c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC)))
        throw CaptureError(name + " cannot be redirected");
    if (x_->hasDamage()) {
        damage_ = xcb_generate_id(c);
        // NON_EMPTY reports once when the damage goes from empty to non-empty, and again only
        // after `clearDamage` has emptied it.
        xcb_damage_create(c, damage_, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        // Damage events are numbered from the extension's first event code, so the type `handle`
        // matches is worked out once here.
        damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    }
    if (!readState())
        throw CaptureError(name + " not found");
}

X11WindowPixmap::~X11WindowPixmap() {
    // Closing the connection would undo all of it too; a window still there is left as found at
    // once, not only when the capture's connection goes.
    xcb_connection_t* c = x_->get();
    if (pixmap_)
        xcb_free_pixmap(c, pixmap_);
    // A destroyed window took its damage object, redirection and event selection with it, so only
    // the pixmap is freed then.
    if (!gone_) {
        if (damage_)
            xcb_damage_destroy(c, damage_);
        xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        const std::uint32_t none = 0;
        xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &none);
    }
    // No reply is awaited, so the queued requests are flushed to go out now.
    xcb_flush(c);
}

bool X11WindowPixmap::handle(const xcb_generic_event_t* event) {
    // The top bit marks events sent by clients; masking it lets such an event match like one the
    // server generated.
    const auto type = event->response_type & 0x7f;
    if (damage_ && type == damageEvent_)
        return reinterpret_cast<const xcb_damage_notify_event_t*>(event)->drawable == window_;
    switch (type) {
    case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == window_)
            gone_ = true;
        // Destruction is only recorded; `refreshPixmap` and `clearDamage` then skip the window.
        return false;
    case XCB_MAP_NOTIFY:
        // Mapping gives the window a new backing pixmap.
        if (reinterpret_cast<const xcb_map_notify_event_t*>(event)->window != window_)
            return false;
        renamePixmap_ = true;
        return true;
    case XCB_REPARENT_NOTIFY:
        // Reparenting a shown window maps it again.
        if (reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window != window_)
            return false;
        renamePixmap_ = true;
        return true;
    case XCB_CONFIGURE_NOTIFY:
        return reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window == window_;
    default:
        return false;
    }
}

X11WindowPixmap::StateRequest X11WindowPixmap::askState() const {
    xcb_connection_t* c = x_->get();
    return StateRequest{xcb_get_window_attributes(c, window_), xcb_get_geometry(c, window_),
                        xcb_translate_coordinates(c, window_, x_->root(), 0, 0)};
}

bool X11WindowPixmap::takeState(const StateRequest& request) {
    xcb_connection_t* c = x_->get();
    auto attributes = xanswer(c, xcb_get_window_attributes_reply, request.attributes);
    auto geometry = xanswer(c, xcb_get_geometry_reply, request.geometry);
    auto origin = xanswer(c, xcb_translate_coordinates_reply, request.origin);
    if (!attributes || !geometry || !origin) {
        gone_ = true;
        return false;
    }
    frame_ = Rect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                  static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
    border_ = geometry->border_width;
    const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    // Becoming viewable needs a new pixmap, since an unmapped window has no backing pixmap.
    if (viewable && !viewable_)
        renamePixmap_ = true;
    viewable_ = viewable;
    // The named pixmap spans the border on both sides: an 800x600 window with a 2-pixel border
    // needs 804x604, and any other size means it changed.
    if (pixmap_ && (pixmapWidth_ != geometry->width + 2 * border_ ||
                    pixmapHeight_ != geometry->height + 2 * border_))
        renamePixmap_ = true;
    return true;
}

bool X11WindowPixmap::refreshPixmap() {
    if (!renamePixmap_ || !viewable_ || gone_)
        return false;
    xcb_connection_t* c = x_->get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (!accepted(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap)))
        return false; // not viewable after all: the old pixmap still holds the last picture
    // The pixmap's own geometry gives its real size, border included, which `grab` relies on.
    auto geometry = xanswer(c, xcb_get_geometry_reply, xcb_get_geometry(c, pixmap));
    if (!geometry) {
        xcb_free_pixmap(c, pixmap);
        return false;
    }
    if (pixmap_)
        xcb_free_pixmap(c, pixmap_);
    pixmap_ = pixmap;
    pixmapWidth_ = geometry->width;
    pixmapHeight_ = geometry->height;
    // The border is kept with the pixmap it belongs to, so a border changed later does not shift
    // the read before a new pixmap is named.
    pixmapBorder_ = border_;
    renamePixmap_ = false;
    return true;
}

void X11WindowPixmap::clearDamage() {
    // Subtracting with no repair region empties all damage, which lets NON_EMPTY report the next
    // change.
    if (damage_ && !gone_)
        xcb_damage_subtract(x_->get(), damage_, XCB_NONE, XCB_NONE);
}

const std::uint8_t* X11WindowPixmap::grab(X11ImageGrabber& grabber, int& width, int& height) {
    // Nothing can be read until `refreshPixmap` has named a first pixmap.
    if (!pixmap_)
        return nullptr;
    // The pixmap holds the border too; the picture is the window's own area.
    width = pixmapWidth_ - 2 * pixmapBorder_;
    height = pixmapHeight_ - 2 * pixmapBorder_;
    return grabber.grab(pixmap_, pixmapBorder_, pixmapBorder_, width, height);
}

} // namespace zelto
