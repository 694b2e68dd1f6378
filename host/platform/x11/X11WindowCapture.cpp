/*
 * Produces a frame of one window on each nextFrame call. Pending X events are drained into the
 * window pixmap first; a closed window or a lost server then throws. A frame is grabbed only when
 * damage, a cursor change, a forced call or the first call asks for one. The cursor is blended
 * into the grabbed pixels in place.
 */
#include "host/platform/x11/X11WindowCapture.h"

#include "host/base/Clock.h"

namespace zelto {

X11WindowCapture::X11WindowCapture(const std::string& display, std::uint32_t windowID,
                                   const CaptureOptions& options)
    : x_(X11WindowPixmap::openConnection(display)), windowID_(windowID),
      showsCursor_(options.showsCursor) {
    window_ = std::make_unique<X11WindowPixmap>(x_, windowID);
    grabber_ = std::make_unique<X11ImageGrabber>(x_);
    // Sized for the window at open, four bytes per pixel: 800×600, for example, reserves 1,920,000
    // bytes.
    grabber_->reserve(static_cast<std::size_t>(window_->frame().width) *
                      static_cast<std::size_t>(window_->frame().height) * 4);
    cursor_ = std::make_unique<X11CursorOverlay>(x_);
    xcb_flush(x_->get());
}

X11WindowCapture::~X11WindowCapture() {
    // Releases the window pixmap before the grabber, the opposite of the order member destruction
    // alone would give.
    window_.reset();
    grabber_.reset();
}

void X11WindowCapture::ended() {
    if (!x_->healthy())
        throw CaptureError("the X server connection was lost");
    throw CaptureError("window " + std::to_string(windowID_) + " was closed");
}

std::optional<CapturedImage> X11WindowCapture::nextFrame(bool force) {
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
        // handle comes first so every queued event is handled; `changed || handle(...)` would skip
        // handle for later events once one had changed something.
        changed = window_->handle(event) || changed;
        ::free(event);
    }
    if (window_->gone() || !window_->readState())
        ended();
    const Rect frame = window_->frame();
    if (showsCursor_)
        changed = cursor_->changed(frame) || changed;
    if (!x_->healthy())
        throw CaptureError("the X server connection was lost");
    changed = window_->refreshUnreported() || changed;
    // The first call always returns a frame, so the stream starts with a picture.
    if (!changed && !force && !first_)
        return std::nullopt;
    first_ = false;
    window_->clearDamage();

    const auto pts = monotonicMicros();
    int width = 0;
    int height = 0;
    const std::uint8_t* pixels = window_->grab(*grabber_, width, height);
    if (!pixels) {
        if (!x_->healthy())
            throw CaptureError("the X server connection was lost");
        // Never shown since the capture began: black of its size.
        width = static_cast<int>(frame.width);
        height = static_cast<int>(frame.height);
        blank_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
        pixels = blank_.data();
    }
    if (showsCursor_)
        cursor_->blend(
            const_cast<std::uint8_t*>(pixels), width, height, width * 4,
            Rect{frame.x, frame.y, static_cast<double>(width), static_cast<double>(height)});
    return CapturedImage{pixels, width, height, width * 4, pts};
}

} // namespace zelto
