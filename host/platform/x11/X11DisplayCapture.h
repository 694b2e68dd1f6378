#pragma once
// A capture of one rectangle of the X root window (a display): MIT-SHM grabs (X11ImageGrabber),
// plain GetImage where shared memory is not available, XDamage so that an unchanged area yields
// no frame and a changed one grabs only the rows it touched, and the XFixes cursor image blended
// in when asked for (which grabs whole pictures: the drawn cursor would stay in the kept one).
//
// Each capture has its own X connection: its damage and cursor events are its own.
//
// Threads: one queue at a time (the stream session's), no locks.
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xproto.h>

#include <memory>
#include <string>
#include <vector>

#include "host/platform/CaptureStream.h"
#include "host/platform/x11/X11Connection.h"
#include "host/platform/x11/X11CursorOverlay.h"
#include "host/platform/x11/X11ImageGrabber.h"

namespace zelto {

class X11DisplayCapture final : public CaptureStream {
public:
    // Throws CaptureError when the server cannot be reached or its pixels are not 32-bit.
    X11DisplayCapture(const std::string& display, Rect area, const CaptureOptions& options);
    ~X11DisplayCapture() override;

    std::optional<CapturedImage> nextFrame(bool force) override;
    void setShowsCursor(bool shows) override { showsCursor_ = shows; }
    Rect sourceRect() const override { return area_; }

    bool usesSharedMemory() const { return grabber_ && grabber_->usesSharedMemory(); }

private:
    // True when a damage event since the last call touched the captured area; sets damagedRows_
    // to the rows it touched when the server said which.
    bool areaDamaged();
    // The whole area, or only `rows` of it into the picture of the last grab.
    void grab(std::optional<CapturedImage::Rows> rows);

    std::shared_ptr<X11Connection> x_;
    const Rect area_;
    const int width_;
    const int height_;
    bool showsCursor_;
    bool first_ = true;

    std::unique_ptr<X11ImageGrabber> grabber_;
    std::unique_ptr<X11CursorOverlay> cursor_;
    const std::uint8_t* pixels_ = nullptr;

    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    std::uint8_t damageEvent_ = 0;
    std::optional<CapturedImage::Rows> damagedRows_;
};

} // namespace zelto
