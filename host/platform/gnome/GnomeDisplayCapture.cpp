#include "host/platform/gnome/GnomeDisplayCapture.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "host/base/Log.h"
#include "host/platform/gnome/GnomeScreenContent.h"

namespace zelto {
namespace {

// The session, its stream and the first picture come within a tenth of a second on an idle
// machine; a loaded one gets far longer before the display counts as not capturable.
constexpr std::chrono::milliseconds kStartDeadline{10000};
// How long each attempt waits for its first picture: a picture usually comes within 0.1 s, a
// loaded machine gets longer with every attempt.
constexpr std::chrono::milliseconds kFirstPictureWaits[] = {std::chrono::milliseconds(2000),
                                                            std::chrono::milliseconds(4000),
                                                            std::chrono::milliseconds(8000)};

} // namespace

GnomeDisplayCapture::GnomeDisplayCapture(std::string connector, Rect area,
                                         const CaptureOptions& options)
    : connector_(std::move(connector)), area_(area), showsCursor_(options.showsCursor) {
    open();
}

GnomeDisplayCapture::~GnomeDisplayCapture() {
    frames_.reset();
    session_.reset();
}

void GnomeDisplayCapture::open() {
    // The compositor draws a stream's first picture once, as the stream starts; when that one
    // is lost (it can be, while the consumer's buffers are still being set up) nothing comes
    // until the screen changes. A new session gets a new first picture.
    for (const auto& wait : kFirstPictureWaits) {
        const bool last = &wait == &kFirstPictureWaits[std::size(kFirstPictureWaits) - 1];
        frames_.reset();
        session_.reset();
        try {
            session_ = MutterSession::start({connector_},
                                            showsCursor_ ? MutterSession::Cursor::embedded
                                                         : MutterSession::Cursor::hidden,
                                            kStartDeadline);
        } catch (const MutterError& e) {
            // The compositor closes every session when its monitors change, also one that is
            // just starting: a change of monitors that is still being applied as the stream
            // starts. The monitor still in its place gets another session.
            if (last || !stillInPlace())
                throw CaptureError(e.what());
            Log::stream.event("the screen cast of " + connector_ + " ended as it started (" +
                              e.what() + "); starting it again");
            continue;
        }
        frames_ = std::make_unique<PipeWireFrames>(session_->streams().front().node);
        if (ready_)
            frames_->setReady(ready_);
        if (frames_->waitForFirst(wait))
            return;
        // A failed stream or an ended session says more than the missing picture.
        (void)frames_->take(true);
        if (const auto ended = session_->endReason(); !ended.empty())
            throw CaptureError(ended);
        Log::stream.event("the screen cast of " + connector_ + " sent no first picture within " +
                          std::to_string(wait.count()) + " ms; starting it again");
    }
    throw CaptureError("the screen cast of " + connector_ + " sent no picture");
}

std::optional<CapturedImage> GnomeDisplayCapture::nextFrame(bool force) {
    if (!failed_.empty())
        throw CaptureError(failed_);
    try {
        if (auto ended = session_->endReason(); !ended.empty())
            throw CaptureError(ended);
        auto image = frames_->take(force || forceNext_);
        if (image)
            forceNext_ = false;
        return image;
    } catch (const CaptureError& e) {
        if (!reopen()) {
            failed_ = e.what();
            throw;
        }
        Log::stream.event("the screen cast of " + connector_ + " ended (" + e.what() +
                          "); it goes on in a new session");
        forceNext_ = false;
        return frames_->take(true);
    }
}

bool GnomeDisplayCapture::reopen() {
    const auto now = std::chrono::steady_clock::now();
    if (lastReopen_ != std::chrono::steady_clock::time_point{} &&
        now - lastReopen_ < kReopenInterval)
        return false;
    lastReopen_ = now;
    if (!stillInPlace())
        return false;
    try {
        open();
    } catch (const CaptureError&) {
        return false;
    }
    return true;
}

bool GnomeDisplayCapture::stillInPlace() const {
    std::vector<ConnectorDisplay> displays;
    try {
        displays = GnomeScreenContent::readDisplays();
    } catch (const std::exception&) {
        return false; // the compositor is gone
    }
    const auto it = std::find_if(displays.begin(), displays.end(), [&](const ConnectorDisplay& d) {
        return d.connector == connector_;
    });
    // Clients map their input onto the place the stream started at; a monitor that moved or
    // changed size ends the stream (the client starts a new one where the monitor is now).
    return it != displays.end() && it->display.bounds == area_;
}

bool GnomeDisplayCapture::setPictureReady(std::function<void()> ready) {
    ready_ = std::move(ready);
    if (frames_)
        frames_->setReady(ready_);
    return true;
}

void GnomeDisplayCapture::setShowsCursor(bool shows) {
    if (shows == showsCursor_ || !failed_.empty())
        return;
    showsCursor_ = shows;
    try {
        open();
        forceNext_ = true;
    } catch (const CaptureError& e) {
        failed_ = e.what();
    }
}

} // namespace zelto
