#pragma once
// A capture of one top-level window through XComposite: the window is redirected (automatic, so
// the screen still shows it), its backing pixmap is named and grabbed (X11ImageGrabber), so the
// picture is the window's own pixels even where other windows cover it. The pixmap is named
// again whenever the window is mapped, reparented or resized, since each of those gives it a new
// one. XDamage on the window tells whether anything changed; the cursor is blended in when asked
// for. The picture and `sourceRect` are the window's frame as X11WindowList reports it (its own
// area, in root coordinates) and follow the window when it moves or is resized.
//
// While the window is unmapped (minimised) the last picture stands: the pixmap named last keeps
// it. A window destroyed while
// captured ends the capture: `nextFrame` throws CaptureError.
//
// Each capture has its own X connection: its damage and structure events are its own.
//
// Threads: one queue at a time (the stream session's), no locks.
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <vector>

#include "host/platform/CaptureStream.h"
#include "host/platform/linux/X11Connection.h"
#include "host/platform/linux/X11CursorOverlay.h"
#include "host/platform/linux/X11ImageGrabber.h"

namespace zelto {

class X11WindowCapture final : public CaptureStream {
public:
    // Throws CaptureError when the server cannot be reached, has no Composite extension, or the
    // window does not exist or has pixels other than 32-bit.
    X11WindowCapture(const std::string& display, std::uint32_t windowID,
                     const CaptureOptions& options);
    ~X11WindowCapture() override;

    std::optional<CapturedImage> nextFrame(bool force) override;
    void setShowsCursor(bool shows) override { showsCursor_ = shows; }
    Rect sourceRect() const override { return frame_; }

    bool usesSharedMemory() const { return grabber_->usesSharedMemory(); }

private:
    // Reads the pending events; true when one of them says the picture changed.
    bool readEvents();
    // Reads the window's frame and map state; throws CaptureError when it is gone.
    void readState();
    void namePixmap();
    [[noreturn]] void ended();

    std::shared_ptr<X11Connection> x_;
    const xcb_window_t window_;
    bool showsCursor_;
    bool first_ = true;

    Rect frame_;
    int border_ = 0;
    bool viewable_ = false;
    bool destroyed_ = false;
    // The window's backing pixmap as last named, and the size it was named at.
    xcb_pixmap_t pixmap_ = 0;
    int pixmapWidth_ = 0;
    int pixmapHeight_ = 0;
    int pixmapBorder_ = 0;
    bool renamePixmap_ = true;

    xcb_damage_damage_t damage_ = 0;
    std::uint8_t damageEvent_ = 0;

    std::unique_ptr<X11ImageGrabber> grabber_;
    std::unique_ptr<X11CursorOverlay> cursor_;
    // The picture before the window was ever shown: black, of its size.
    std::vector<std::uint8_t> blank_;
};

} // namespace zelto
