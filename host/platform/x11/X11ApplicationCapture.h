#pragma once
// A capture of one application: the on-screen ordinary windows of its processes, each read
// through XComposite (X11WindowPixmap) and composited bottom to top in the window manager's
// stacking order into one picture that is exactly the union of their frames, on every frame.
// So the picture, and `sourceRect`, change size as windows come, go, move or are resized, and a
// normalised point in the picture is a point of that union. Where the union holds no window the
// picture is black; other applications' windows never show.
//
// The set of windows is read again when the window manager's lists or a window's state change
// (and at least once a second); frames are read on every frame. When no window of the application
// is on screen the last picture stands.
//
// Each capture has its own X connection: its damage and structure events are its own.
//
// Threads: one queue at a time (the stream session's), no locks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/platform/CaptureStream.h"
#include "host/platform/x11/X11Connection.h"
#include "host/platform/x11/X11CursorOverlay.h"
#include "host/platform/x11/X11ImageGrabber.h"
#include "host/platform/x11/X11WindowPixmap.h"

namespace zelto {

class X11ApplicationCapture final : public CaptureStream {
public:
    // Throws CaptureError when the server cannot be reached, has no Composite extension, or no
    // window of these processes is on screen.
    X11ApplicationCapture(const std::string& display, std::vector<std::int32_t> pids,
                          const CaptureOptions& options);
    ~X11ApplicationCapture() override;

    std::optional<CapturedImage> nextFrame(bool force) override;
    void setShowsCursor(bool shows) override { showsCursor_ = shows; }
    Rect sourceRect() const override { return union_; }

    // The windows shown, bottom to top (for tests).
    std::vector<std::uint32_t> windows() const;

private:
    // Takes the pending events; true when one says a picture changed.
    bool readEvents();
    // Brings the set of windows up to date with the window list; true when it changed.
    bool rescan();
    // Reads every window's frame; drops windows that are gone. True when a frame changed.
    bool readFrames();
    void composite();

    std::shared_ptr<X11Connection> x_;
    const std::vector<std::int32_t> pids_;
    bool showsCursor_;
    bool first_ = true;
    bool rescanDue_ = true;
    std::chrono::steady_clock::time_point lastScan_;
    xcb_atom_t stackingAtom_ = 0;
    xcb_atom_t clientListAtom_ = 0;
    xcb_atom_t stateAtom_ = 0;

    // Bottom to top.
    std::vector<std::unique_ptr<X11WindowPixmap>> windows_;
    Rect union_;
    std::unique_ptr<X11ImageGrabber> grabber_;
    std::unique_ptr<X11CursorOverlay> cursor_;
    std::vector<std::uint8_t> picture_;
    int pictureWidth_ = 0;
    int pictureHeight_ = 0;
};

} // namespace zelto
