#include "host/platform/gnome/GnomeDisplayCapture.h"

namespace zelto {
namespace {

// The session, its stream and the first picture come within a tenth of a second on an idle
// machine; a loaded one gets far longer before the display counts as not capturable.
constexpr std::chrono::milliseconds kStartDeadline{10000};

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
    frames_.reset();
    session_.reset();
    try {
        session_ = MutterSession::start(
            {connector_},
            showsCursor_ ? MutterSession::Cursor::embedded : MutterSession::Cursor::hidden,
            kStartDeadline);
    } catch (const MutterError& e) {
        throw CaptureError(e.what());
    }
    frames_ = std::make_unique<PipeWireFrames>(session_->streams().front().node);
    if (!frames_->waitForFirst(kStartDeadline)) {
        // The stream's own failure says more than the missing picture.
        (void)frames_->take(true);
        const auto ended = session_->endReason();
        throw CaptureError(ended.empty() ? "the screen cast of " + connector_ + " sent no picture"
                                         : ended);
    }
}

std::optional<CapturedImage> GnomeDisplayCapture::nextFrame(bool force) {
    if (!failed_.empty())
        throw CaptureError(failed_);
    if (auto ended = session_->endReason(); !ended.empty())
        throw CaptureError(ended);
    auto image = frames_->take(force || forceNext_);
    if (image)
        forceNext_ = false;
    return image;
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
