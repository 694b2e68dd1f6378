#pragma once
// A capture of one monitor through the compositor: a remote-desktop session with a screen cast
// of that monitor (MutterSession) and a PipeWire consumer of its stream (PipeWireFrames). The
// compositor sends a picture only when the screen changed, so an unchanged screen costs nothing
// after the first picture. The cursor is drawn into the pictures or left out as asked; changing
// that starts a new session (the cursor mode is fixed when a stream is recorded).
//
// The compositor ends its screen casts when its monitors change; a capture whose monitor kept
// its place and size carries on in a new session. A monitor that moved, changed size or is gone,
// a compositor that left the bus, or a session that ends again within kReopenInterval end the
// capture (clients map input onto the place a stream started at): nextFrame throws CaptureError
// with the reason.
//
// Threads: one queue at a time (the stream session's); PipeWire and the bus run on threads of
// their own.
#include <chrono>
#include <memory>
#include <string>

#include "host/platform/CaptureStream.h"
#include "host/platform/gnome/MutterSession.h"
#include "host/platform/wayland/PipeWireFrames.h"

namespace zelto {

class GnomeDisplayCapture final : public CaptureStream {
public:
    // Starts the session and waits for its first picture; throws CaptureError.
    GnomeDisplayCapture(std::string connector, Rect area, const CaptureOptions& options);
    ~GnomeDisplayCapture() override;

    std::optional<CapturedImage> nextFrame(bool force) override;
    void setShowsCursor(bool shows) override;
    Rect sourceRect() const override { return area_; }
    // Told by PipeWire's thread as each picture arrives, across reopened sessions too.
    bool setPictureReady(std::function<void()> ready) override;

    static constexpr std::chrono::seconds kReopenInterval{1};

private:
    void open();
    // After the session or its stream ended: a new session on the same monitor, when it is still
    // there. False when the capture has ended for good.
    bool reopen();
    // The monitor is still there, at the place and size the capture started with.
    bool stillInPlace() const;

    const std::string connector_;
    const Rect area_;
    bool showsCursor_;
    // Declared so that the consumer goes before the session that feeds it.
    std::unique_ptr<MutterSession> session_;
    std::unique_ptr<PipeWireFrames> frames_;
    // Why a reopened session failed, for the next nextFrame.
    std::string failed_;
    bool forceNext_ = false;
    // Shared with every consumer this capture opens; the consumer calls it on its own thread.
    std::function<void()> ready_;
    std::chrono::steady_clock::time_point lastReopen_{};
};

} // namespace zelto
