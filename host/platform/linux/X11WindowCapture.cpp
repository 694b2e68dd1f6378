/*
 * Captures the pixels of one X11 window through Composite. The constructor opens its own
 * connection, checks Composite 0.2 or later and a 32-bit pixel format, selects structure events,
 * redirects the window, and adds a damage object when the server has Damage. Each `nextFrame`
 * drains the events, reads the window's geometry and map state again, names a new backing pixmap
 * when one is flagged and the window is viewable, and grabs the pixmap without its border. When
 * nothing has changed, it returns nothing unless the call is forced or this is the first frame.
 * The flags renamePixmap_, viewable_ and destroyed_ carry state between readEvents, readState,
 * namePixmap and the destructor.
 */
#include "host/platform/linux/X11WindowCapture.h"

#include <time.h>
#include <xcb/composite.h>

namespace zelto {

namespace {

// Presentation time in microseconds on the monotonic clock; for example, 12 s and 500000000 ns
// give 12500000.
std::uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

bool accepted(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    // Waits for the outcome of a checked request; no error means the server accepted it.
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    ::free(error);
    return error == nullptr;
}

// Whether pixels of `depth` are stored in 32 bits, as grabs are read.
bool thirtyTwoBits(xcb_connection_t* c, std::uint8_t depth) {
    // Depths below 24 are refused outright. Otherwise the server's pixmap format for that depth
    // decides: depth 24 stored in 32 bits passes, while depth 24 stored in 24 bits fails. A depth
    // with no listed format also fails.
    if (depth < 24)
        return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); it.rem;
         xcb_format_next(&it))
        if (it.data->depth == depth)
            return it.data->bits_per_pixel == 32;
    return false;
}

} // namespace

X11WindowCapture::X11WindowCapture(const std::string& display, std::uint32_t windowID,
                                   const CaptureOptions& options)
    : window_(windowID), showsCursor_(options.showsCursor) {
    try {
        // An empty display name passes null, so xcb falls back to the DISPLAY environment
        // variable.
        x_ = X11Connection::open(display.empty() ? nullptr : display.c_str());
    } catch (const X11Error& e) {
        // Connection errors are rethrown as CaptureError, the only error this constructor throws.
        throw CaptureError(e.what());
    }
    xcb_connection_t* c = x_->get();
    if (!x_->hasComposite())
        throw CaptureError("the X server has no Composite extension");
    // Naming a window's pixmap needs Composite 0.2.
    auto version =
        xanswer(c, xcb_composite_query_version_reply, xcb_composite_query_version(c, 0, 4));
    // The server replies with its own version. Any major version above 0 is accepted, as is 0.2 or
    // later.
    if (!version || (version->major_version == 0 && version->minor_version < 2))
        throw CaptureError("the X server's Composite extension is too old");

    const std::string name = "window " + std::to_string(windowID);
    auto geometry = xanswer(c, xcb_get_geometry_reply, xcb_get_geometry(c, window_));
    if (!geometry)
        throw CaptureError(name + " not found");
    if (!thirtyTwoBits(c, geometry->depth))
        throw CaptureError(name + " has an unsupported pixel format (depth " +
                           std::to_string(geometry->depth) + ")");
    // Structure events on our own connection only: what the window's application selected is
    // its own.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // A checked request, so a window that does not exist fails here rather than later.
    if (!accepted(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask)))
        throw CaptureError(name + " not found");
    // Automatic redirection keeps the server drawing the window on screen itself while its pixels
    // also go to a pixmap.
    if (!accepted(
            c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC)))
        throw CaptureError(name + " cannot be redirected");
    if (x_->hasDamage()) {
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        // The event code for damage notifications is the extension's first event plus the notify
        // offset; readEvents compares each event's masked type against it.
        damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    }
    grabber_ = std::make_unique<X11ImageGrabber>(x_);
    cursor_ = std::make_unique<X11CursorOverlay>(x_);
    // Must run before the reserve: it sets frame_ and throws when the window vanished meanwhile.
    // The reserve is width × height × 4 bytes, for example 1920000 for 800 × 600.
    readState();
    grabber_->reserve(static_cast<std::size_t>(frame_.width) *
                      static_cast<std::size_t>(frame_.height) * 4);
    xcb_flush(c);
}

X11WindowCapture::~X11WindowCapture() {
    // Closing the connection would undo all of it too; a window still there is left as found at
    // once, not when the last reference to the connection goes.
    xcb_connection_t* c = x_->get();
    if (pixmap_)
        xcb_free_pixmap(c, pixmap_);
    // A destroyed window took its damage object, redirection and event selection with it, so none
    // of these are undone.
    if (!destroyed_) {
        if (damage_)
            xcb_damage_destroy(c, damage_);
        xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        const std::uint32_t none = 0;
        xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &none);
    }
    grabber_.reset();
    xcb_flush(c);
}

// Sets destroyed_ so the destructor skips undoing anything on a window that is gone, and reports a
// lost connection apart from a closed window.
void X11WindowCapture::ended() {
    destroyed_ = true;
    if (!x_->healthy())
        throw CaptureError("the X server connection was lost");
    throw CaptureError("window " + std::to_string(window_) + " was closed");
}

// Drains every queued event without blocking. Masking with 0x7f clears the bit set on events sent
// by other clients. A destroy event only sets destroyed_; nextFrame acts on it.
bool X11WindowCapture::readEvents() {
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
        const auto type = event->response_type & 0x7f;
        if (damage_ && type == damageEvent_) {
            changed = true;
        } else if (type == XCB_DESTROY_NOTIFY) {
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window_)
                destroyed_ = true;
        } else if (type == XCB_MAP_NOTIFY || type == XCB_REPARENT_NOTIFY) {
            // Mapping (reparenting maps again) gives the window a new backing pixmap.
            renamePixmap_ = true;
            changed = true;
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            changed = true;
        }
        ::free(event);
    }
    return changed;
}

void X11WindowCapture::readState() {
    xcb_connection_t* c = x_->get();
    const auto attributesCookie = xcb_get_window_attributes(c, window_);
    const auto geometryCookie = xcb_get_geometry(c, window_);
    // All three requests are sent before any reply is awaited, so they take one round trip.
    const auto originCookie = xcb_translate_coordinates(c, window_, x_->root(), 0, 0);
    auto attributes = xanswer(c, xcb_get_window_attributes_reply, attributesCookie);
    auto geometry = xanswer(c, xcb_get_geometry_reply, geometryCookie);
    auto origin = xanswer(c, xcb_translate_coordinates_reply, originCookie);
    if (!attributes || !geometry || !origin)
        ended();
    frame_ = Rect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                  static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
    border_ = geometry->border_width;
    const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (viewable && !viewable_)
        renamePixmap_ = true;
    viewable_ = viewable;
    // The pixmap covers the border too. For example, a 640 × 480 window with a border of 1 needs a
    // 642 × 482 pixmap; any other size means the window was resized since the pixmap was named.
    if (pixmap_ && (pixmapWidth_ != geometry->width + 2 * border_ ||
                    pixmapHeight_ != geometry->height + 2 * border_))
        renamePixmap_ = true;
}

// On failure the flag stays set, so naming is tried again on the next frame. The old pixmap is
// freed only once the new one is confirmed, and the size comes from the pixmap itself.
void X11WindowCapture::namePixmap() {
    xcb_connection_t* c = x_->get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (!accepted(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap)))
        return; // not viewable after all: the old pixmap still holds the last picture
    auto geometry = xanswer(c, xcb_get_geometry_reply, xcb_get_geometry(c, pixmap));
    if (!geometry) {
        xcb_free_pixmap(c, pixmap);
        return;
    }
    if (pixmap_)
        xcb_free_pixmap(c, pixmap_);
    pixmap_ = pixmap;
    pixmapWidth_ = geometry->width;
    pixmapHeight_ = geometry->height;
    // The border is kept with the pixmap, because border_ can change before the next naming.
    pixmapBorder_ = border_;
    renamePixmap_ = false;
}

std::optional<CapturedImage> X11WindowCapture::nextFrame(bool force) {
    bool changed = readEvents();
    if (destroyed_)
        ended();
    readState();
    if (showsCursor_)
        changed = cursor_->changed(frame_) || changed;
    if (!x_->healthy())
        throw CaptureError("the X server connection was lost");
    if (!damage_)
        changed = true; // no damage reports: every tick may have changed
    if (renamePixmap_ && viewable_) {
        namePixmap();
        changed = true;
    }
    // The first frame is always delivered.
    if (!changed && !force && !first_)
        return std::nullopt;
    first_ = false;
    if (damage_)
        xcb_damage_subtract(x_->get(), damage_, XCB_NONE, XCB_NONE);

    const auto pts = monotonicMicros();
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    if (pixmap_) {
        // The pixmap holds the border too; the picture is the window's own area.
        width = pixmapWidth_ - 2 * pixmapBorder_;
        height = pixmapHeight_ - 2 * pixmapBorder_;
        pixels = grabber_->grab(pixmap_, pixmapBorder_, pixmapBorder_, width, height);
    }
    if (!pixels) {
        if (!x_->healthy())
            throw CaptureError("the X server connection was lost");
        // Never shown since the capture began: black of its size.
        width = static_cast<int>(frame_.width);
        height = static_cast<int>(frame_.height);
        // The fallback is sized from the frame, for example 240000 zero bytes for 300 × 200, and
        // is filled again on each such frame.
        blank_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
        pixels = blank_.data();
    }
    if (showsCursor_)
        cursor_->blend(
            const_cast<std::uint8_t*>(pixels), width, height, width * 4,
            Rect{frame_.x, frame_.y, static_cast<double>(width), static_cast<double>(height)});
    // Rows are tightly packed: 4 bytes per pixel, so the stride is width × 4.
    return CapturedImage{pixels, width, height, width * 4, pts};
}

} // namespace zelto
