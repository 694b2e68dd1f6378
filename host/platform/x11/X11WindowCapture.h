#pragma once
// A capture of one top-level window through XComposite (X11WindowPixmap): the picture is the
// window's own pixels even where other windows cover it, read from its backing pixmap
// (X11ImageGrabber); XDamage on the window tells whether anything changed; the cursor is blended
// in when asked for. The picture and `sourceRect` are the window's frame as X11WindowList reports
// it (its own area, in root coordinates) and follow the window when it moves or is resized.
//
// While the window is unmapped (minimised) the last picture stands. A window destroyed while
// captured ends the capture: `nextFrame` throws CaptureError.
//
// Each capture has its own X connection: its damage and structure events are its own.
//
// Threads: one queue at a time (the stream session's), no locks.
#include <memory>
#include <string>
#include <vector>

#include "host/platform/CaptureStream.h"
#include "host/platform/x11/X11Connection.h"
#include "host/platform/x11/X11CursorOverlay.h"
#include "host/platform/x11/X11ImageGrabber.h"
#include "host/platform/x11/X11WindowPixmap.h"

namespace zelto {

class X11WindowCapture final : public CaptureStream {
public:
    // Throws CaptureError when the server cannot be reached, has no Composite extension, or the
    // window does not exist, cannot be redirected or has pixels other than 32-bit.
    X11WindowCapture(const std::string& display, std::uint32_t windowID,
                     const CaptureOptions& options);
    ~X11WindowCapture() override;

    std::optional<CapturedImage> nextFrame(bool force) override;
    void setShowsCursor(bool shows) override { showsCursor_ = shows; }
    Rect sourceRect() const override { return window_->frame(); }

    bool usesSharedMemory() const { return grabber_->usesSharedMemory(); }

private:
    [[noreturn]] void ended();

    std::shared_ptr<X11Connection> x_;
    const std::uint32_t windowID_;
    bool showsCursor_;
    bool first_ = true;
    std::unique_ptr<X11WindowPixmap> window_;
    std::unique_ptr<X11ImageGrabber> grabber_;
    std::unique_ptr<X11CursorOverlay> cursor_;
    // The picture before the window was ever shown: black, of its size.
    std::vector<std::uint8_t> blank_;
};

} // namespace zelto
