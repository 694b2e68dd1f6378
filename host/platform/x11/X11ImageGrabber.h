#pragma once
// Reads a rectangle of a drawable (the root window, a window's composite pixmap) as 32-bit
// pixels: MIT-SHM into a private segment (mode 0600, removed as soon as the server has attached
// it, grown when a larger rectangle is asked for), plain GetImage where shared memory is not
// available.
//
// Threads: one at a time (the owning capture's queue); it uses its capture's connection.
#include <xcb/shm.h>
#include <xcb/xproto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/platform/CaptureStream.h"
#include "host/platform/x11/X11Connection.h"

namespace zelto {

class X11ImageGrabber {
public:
    explicit X11ImageGrabber(std::shared_ptr<X11Connection> x);
    ~X11ImageGrabber();

    X11ImageGrabber(const X11ImageGrabber&) = delete;
    X11ImageGrabber& operator=(const X11ImageGrabber&) = delete;

    // The pixels of the rectangle, rows of width × 4 bytes followed by kCapturedImageSlack
    // readable bytes, valid until the next grab; nullptr
    // when the server refused (`errorCode` then holds the X error, 0 for none).
    const std::uint8_t* grab(xcb_drawable_t drawable, int x, int y, int width, int height,
                             int* errorCode = nullptr);
    // The same rectangle as the last grab with only its rows [top, top + rows) read again: the
    // other rows stay as that grab left them, so a small change costs a small grab. A whole grab
    // when the last one was of another rectangle (or failed).
    const std::uint8_t* grabRows(xcb_drawable_t drawable, int x, int y, int width, int height,
                                 int top, int rows, int* errorCode = nullptr);

    // The caller wrote into the picture last returned (a cursor drawn in): the next grabRows
    // grabs whole.
    void forget() { held_.reset(); }

    // Sets up shared memory for grabs of up to `bytes` ahead of the first one.
    void reserve(std::size_t bytes) { ensureSegment(bytes); }
    bool usesSharedMemory() const { return address_ != nullptr; }

private:
    // A segment of at least `bytes` plus the slack; false when shared memory cannot be had.
    bool ensureSegment(std::size_t bytes);
    void releaseSegment();

    std::shared_ptr<X11Connection> x_;
    bool shmUsable_;
    std::uint8_t* address_ = nullptr;
    std::size_t size_ = 0;
    xcb_shm_seg_t segment_ = 0;
    // GetImage grabs: the reply ends at the last pixel, so its pixels are copied out with slack.
    XReply<xcb_get_image_reply_t> plain_{nullptr, &::free};
    std::vector<std::uint8_t> copy_;
    // The rectangle the picture held (in the segment or the copy) shows; unset when none.
    struct Area {
        xcb_drawable_t drawable;
        int x, y, width, height;
        bool shared;
        friend bool operator==(const Area&, const Area&) = default;
    };
    std::optional<Area> held_;
};

} // namespace zelto
