#pragma once
// A capture of one rectangle of the X root window (a display): MIT-SHM grabs into a private
// segment (mode 0600, removed as soon as the server has attached it), plain GetImage where shared
// memory is not available, XDamage so that an unchanged area yields no frame, and the XFixes
// cursor image blended in when asked for.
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
#include "host/platform/linux/X11Connection.h"

namespace zelto {

class X11DisplayCapture final : public CaptureStream {
public:
    // Throws CaptureError when the server cannot be reached or its pixels are not 32-bit.
    X11DisplayCapture(const std::string& display, Rect area, const CaptureOptions& options);
    ~X11DisplayCapture() override;

    std::optional<CapturedImage> nextFrame(bool force) override;
    void setShowsCursor(bool shows) override { showsCursor_ = shows; }
    Rect sourceRect() const override { return area_; }

    bool usesSharedMemory() const { return shmAddress_ != nullptr; }

private:
    void attachSharedMemory();
    // True when a damage event since the last call touched the captured area.
    bool areaDamaged();
    // True when the cursor's position or shape changed where it shows in the area.
    bool cursorChanged();
    void grab();
    void blendCursor();

    std::shared_ptr<X11Connection> x_;
    const Rect area_;
    const int width_;
    const int height_;
    bool showsCursor_;
    bool first_ = true;

    // Shared-memory grabs.
    std::uint8_t* shmAddress_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
    // GetImage grabs keep the last reply alive: the pixels point into it.
    XReply<xcb_get_image_reply_t> plain_{nullptr, &::free};
    const std::uint8_t* pixels_ = nullptr;

    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    std::uint8_t damageEvent_ = 0;

    // The cursor as last blended (position of its top-left corner, image, serial).
    int cursorLeft_ = 0;
    int cursorTop_ = 0;
    int cursorWidth_ = 0;
    int cursorHeight_ = 0;
    std::uint32_t cursorSerial_ = 0;
    std::vector<std::uint32_t> cursorPixels_;
};

} // namespace zelto
