#pragma once
// A capture of one rectangle of the X root window (a display): MIT-SHM grabs (X11ImageGrabber),
// plain GetImage where shared memory is not available, XDamage so that an unchanged area yields
// no frame and a changed one grabs only the rows it touched, and the XFixes cursor image blended
// in when asked for (which grabs whole pictures: the drawn cursor would stay in the kept one).
//
// Each capture has its own X connection: its damage and cursor events are its own.
//
// Without a drawn cursor the capture tells when the damage says the screen changed
// (setPictureReady), so its owner need not look while nothing is drawn: a thread of its own waits
// for the connection's socket to become readable (it never calls into the connection, which the
// owner's queue alone uses). Once it has told, it waits until the next look has read the socket
// (and any damage notice the connection took in meanwhile) before it watches the socket again.
// It tells only after a look that found nothing new: after a change the owner looks again anyway.
//
// Threads: one queue at a time (the stream session's); the ready call runs on the watcher's
// thread.
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xproto.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/platform/CaptureStream.h"
#include "host/platform/linux/ReadyWatcher.h"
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
    // False while a drawn cursor is asked for (its moves make no damage) or without damage reports.
    bool setPictureReady(std::function<void()> ready) override;
    // A lost connection wakes the watcher too.
    bool tellsOfItsEnd() const override { return true; }

    bool usesSharedMemory() const { return grabber_ && grabber_->usesSharedMemory(); }

private:
    // True when a damage event since the last call touched the captured area; sets damagedRows_
    // to the rows it touched when the server said which.
    bool areaDamaged();
    // The whole area, or only `rows` of it into the picture of the last grab.
    void grab(std::optional<CapturedImage::Rows> rows);
    std::optional<CapturedImage> look(bool force);
    // After a look: hands the watcher any damage notice the connection took in while answering,
    // and lets it watch the socket again.
    void rearmWatcher();
    void watch(int socket);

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
    // A damage notice read from the connection's queue after a look, counted by the next one.
    bool pendingDamage_ = false;

    // Whether the watcher is to tell at once (a notice was found queued), and what it knows of
    // the looks. Last: its thread ends before anything it reads goes.
    std::atomic<bool> tellNow_{false};
    std::atomic<bool> looking_{false}; // a look is under way on the owner's queue
    std::atomic<bool> quiet_{false};   // the last look found nothing new
    ReadyWatcher watcher_;
};

} // namespace zelto
