#include "host/platform/x11/X11DisplayCapture.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/base/Clock.h"

namespace zelto {

X11DisplayCapture::X11DisplayCapture(const std::string& display, Rect area,
                                     const CaptureOptions& options)
    : area_(area), width_(static_cast<int>(area.width)), height_(static_cast<int>(area.height)),
      showsCursor_(options.showsCursor) {
    try {
        x_ = X11Connection::open(display.empty() ? nullptr : display.c_str());
    } catch (const X11Error& e) {
        throw CaptureError(e.what());
    }
    if (width_ <= 0 || height_ <= 0)
        throw CaptureError("the display has no area");
    // Grabs are read as 32-bit pixels: the root's depth must be stored in 32 bits.
    const auto* setup = xcb_get_setup(x_->get());
    bool thirtyTwo = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == x_->screen()->root_depth)
            thirtyTwo = it.data->bits_per_pixel == 32;
    if (!thirtyTwo || x_->screen()->root_depth < 24)
        throw CaptureError("unsupported screen pixel format (depth " +
                           std::to_string(x_->screen()->root_depth) + ")");
    grabber_ = std::make_unique<X11ImageGrabber>(x_);
    grabber_->reserve(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4);
    cursor_ = std::make_unique<X11CursorOverlay>(x_);
    if (x_->hasDamage()) {
        damage_ = xcb_generate_id(x_->get());
        xcb_damage_create(x_->get(), damage_, x_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        damageEvent_ =
            xcb_get_extension_data(x_->get(), &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        if (x_->hasXFixes()) {
            region_ = xcb_generate_id(x_->get());
            xcb_xfixes_create_region(x_->get(), region_, 0, nullptr);
        }
    }
    xcb_flush(x_->get());
}

X11DisplayCapture::~X11DisplayCapture() {
    watcher_.stop();
    if (region_)
        xcb_xfixes_destroy_region(x_->get(), region_);
    if (damage_)
        xcb_damage_destroy(x_->get(), damage_);
    grabber_.reset();
    xcb_flush(x_->get());
}

bool X11DisplayCapture::setPictureReady(std::function<void()> ready) {
    if (!ready) {
        watcher_.stop();
        return true;
    }
    if (!damage_ || showsCursor_)
        return false;
    return watcher_.start(std::move(ready),
                          [this, socket = xcb_get_file_descriptor(x_->get())] { watch(socket); });
}

// Runs on the watcher's thread. It only polls the socket: reading it is the owner's (a look
// reads whatever is there), so after telling once it waits to be rearmed, or it would tell again
// and again about bytes nobody has read yet.
void X11DisplayCapture::watch(int socket) {
    bool armed = true;
    while (true) {
        const auto woke = watcher_.wait(socket, armed);
        if (woke.end)
            return;
        bool tell = false;
        if (woke.woken) {
            armed = true;
            tell = tellNow_.exchange(false);
        }
        // A lost connection is told too: the next look finds it and ends the capture.
        const bool readable = armed && woke.socket;
        // Bytes that come during a look are mostly its own replies, which it reads itself; a
        // notice among them is found as the look ends (rearmWatcher), which also rearms. After a
        // look that found a change the owner looks again on its own: nothing to tell.
        if (readable && !tell && (looking_ || !quiet_)) {
            armed = false;
            continue;
        }
        if (readable)
            tell = true;
        if (!tell)
            continue;
        armed = false;
        watcher_.tell();
    }
}

void X11DisplayCapture::rearmWatcher() {
    if (!watcher_.running())
        return;
    // A notice the connection read while waiting for a reply is in its queue, not the socket:
    // the watcher would never see it.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(x_->get())) {
        if ((event->response_type & 0x7f) == damageEvent_)
            pendingDamage_ = true;
        ::free(event);
    }
    // A drawn cursor moves without damage: asked for after the watcher started, every look is
    // followed by the next.
    if ((pendingDamage_ && quiet_) || showsCursor_)
        tellNow_ = true;
    watcher_.wake();
}

bool X11DisplayCapture::areaDamaged() {
    damagedRows_.reset();
    bool notified = pendingDamage_;
    pendingDamage_ = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
        if ((event->response_type & 0x7f) == damageEvent_)
            notified = true;
        ::free(event);
    }
    if (!damage_)
        return true; // no damage reports: every tick may have changed
    if (!notified)
        return false;
    if (!region_) {
        xcb_damage_subtract(x_->get(), damage_, XCB_NONE, XCB_NONE);
        return true;
    }
    xcb_damage_subtract(x_->get(), damage_, XCB_NONE, region_);
    auto reply = xreply(xcb_xfixes_fetch_region_reply(
        x_->get(), xcb_xfixes_fetch_region(x_->get(), region_), nullptr));
    if (!reply)
        return true;
    const auto* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    int top = height_;
    int bottom = 0;
    for (int i = 0; i < count; ++i)
        if (intersects(rects[i].x, rects[i].y, rects[i].width, rects[i].height, area_)) {
            const int y = rects[i].y - static_cast<int>(area_.y);
            top = std::min(top, std::max(y, 0));
            bottom = std::max(bottom, std::min(y + rects[i].height, height_));
        }
    if (top >= bottom)
        return false;
    damagedRows_ = CapturedImage::Rows{top, bottom - top};
    return true;
}

void X11DisplayCapture::grab(std::optional<CapturedImage::Rows> rows) {
    int code = 0;
    // Only the damaged rows, when the damage named them: the rest of the picture is as the
    // last grab left it, which the damage says is still the screen.
    pixels_ =
        rows ? grabber_->grabRows(x_->root(), static_cast<int>(area_.x), static_cast<int>(area_.y),
                                  width_, height_, rows->first, rows->count, &code)
             : grabber_->grab(x_->root(), static_cast<int>(area_.x), static_cast<int>(area_.y),
                              width_, height_, &code);
    if (pixels_)
        return;
    if (!x_->healthy())
        throw CaptureError("the X server connection was lost");
    throw CaptureError("screen grab failed (X error " + std::to_string(code) + ")");
}

std::optional<CapturedImage> X11DisplayCapture::nextFrame(bool force) {
    looking_ = true;
    std::optional<CapturedImage> image;
    try {
        image = look(force);
    } catch (...) {
        looking_ = false;
        throw;
    }
    looking_ = false;
    // Nothing new in the area: the owner may rest until told.
    quiet_ = !image || (image->changedRows && image->changedRows->count == 0);
    rearmWatcher();
    return image;
}

std::optional<CapturedImage> X11DisplayCapture::look(bool force) {
    bool changed = areaDamaged();
    // Rows a drawn cursor left or entered are not in the damage: with a cursor, all may change.
    auto rows = showsCursor_ ? std::nullopt : damagedRows_;
    if (!changed && !showsCursor_)
        rows = CapturedImage::Rows{0, 0};
    if (showsCursor_ && x_->hasXFixes())
        changed = cursor_->changed(area_) || changed;
    if (!x_->healthy())
        throw CaptureError("the X server connection was lost");
    if (!changed && !force && !first_)
        return std::nullopt;
    if (first_)
        rows.reset();
    if (first_ && damage_) {
        // Whatever changed before the first picture is in it; a notice of it still on its way
        // then finds an empty region.
        xcb_damage_subtract(x_->get(), damage_, XCB_NONE, XCB_NONE);
    }
    first_ = false;
    const auto pts = monotonicMicros();
    grab(rows);
    if (showsCursor_) {
        cursor_->blend(const_cast<std::uint8_t*>(pixels_), width_, height_, width_ * 4, area_);
        grabber_->forget();
    }
    return CapturedImage{pixels_, width_, height_, width_ * 4, pts, rows};
}

} // namespace zelto
