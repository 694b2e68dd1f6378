/*
 * Opens a Wayland connection of its own to kwin, asks its screen-cast interface to stream one
 * output or one window, and waits until kwin names the PipeWire node it records into;
 * PipeWireFrames then reads pictures from that node. The listener callbacks write into a Stream,
 * which the start loop and nextFrame read after each dispatch. Changing the cursor setting, and
 * construction itself, go through open(), which first tears down any earlier stream.
 */
#include "host/platform/kde/KwinCapture.h"

#include <wayland-client.h>

#include <chrono>
#include <thread>

#include "host/platform/kde/KwinWayland.h"
#include "zkde-screencast-client.h"

namespace zelto {
namespace {

// kwin answers a new stream within milliseconds; a loaded machine gets far longer.
constexpr std::chrono::milliseconds kStartDeadline{10000};
// The first picture comes within a tenth of a second on an idle machine.
constexpr std::chrono::milliseconds kFirstPictureDeadline{8000};

} // namespace

// Filled in by the listener callbacks: node stays -1 until kwin's created event, failed stays
// empty and closed false until kwin reports either; open() waits for the first of the three.
struct KwinCapture::Stream {
    zkde_screencast_stream_unstable_v1* proxy = nullptr;
    std::int64_t node = -1;
    std::string failed;
    bool closed = false;
};

namespace {

void streamClosed(void* data, zkde_screencast_stream_unstable_v1*) {
    static_cast<KwinCapture::Stream*>(data)->closed = true;
}
void streamCreated(void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node) {
    static_cast<KwinCapture::Stream*>(data)->node = node;
}
void streamFailed(void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
    static_cast<KwinCapture::Stream*>(data)->failed = error;
}
// Positional: the callbacks must stand in the order of the generated listener struct's members.
const zkde_screencast_stream_unstable_v1_listener kStreamListener = {streamClosed, streamCreated,
                                                                     streamFailed};

} // namespace

KwinCapture::KwinCapture(Target target, Rect area, const CaptureOptions& options)
    : target_(std::move(target)), area_(area), showsCursor_(options.showsCursor) {
    try {
        wayland_ = std::make_unique<KwinWayland>();
    } catch (const KwinError& e) {
        throw CaptureError(e.what());
    }
    if (!wayland_->screencast())
        throw CaptureError(kwinGrantMissing("screen casts (zkde_screencast_unstable_v1)"));
    open();
}

KwinCapture::~KwinCapture() {
    close();
}

// The frame reader goes before the stream it reads; the close request is flushed at once because
// no later dispatch may follow, as in the destructor.
void KwinCapture::close() {
    frames_.reset();
    if (stream_ && stream_->proxy) {
        zkde_screencast_stream_unstable_v1_close(stream_->proxy);
        wl_display_flush(wayland_->display());
    }
    stream_.reset();
}

void KwinCapture::open() {
    close();
    stream_ = std::make_unique<Stream>();
    const std::uint32_t pointer = showsCursor_ ? ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_EMBEDDED
                                               : ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_HIDDEN;
    // The output is matched by name, and its index serves for outputProxy too, as outputs() lists
    // the entries in the same order.
    if (target_.kind == Target::Kind::output) {
        const auto& outputs = wayland_->outputs();
        std::size_t i = 0;
        while (i < outputs.size() && outputs[i].name != target_.id)
            ++i;
        if (i == outputs.size())
            throw CaptureError("display " + target_.id + " not found");
        stream_->proxy = zkde_screencast_unstable_v1_stream_output(
            wayland_->screencast(), wayland_->outputProxy(i), pointer);
    } else {
        stream_->proxy = zkde_screencast_unstable_v1_stream_window(wayland_->screencast(),
                                                                   target_.id.c_str(), pointer);
    }
    zkde_screencast_stream_unstable_v1_add_listener(stream_->proxy, &kStreamListener,
                                                    stream_.get());
    // Each roundtrip dispatches kwin's answers into stream_; the deadline is checked only after a
    // roundtrip, so even a late start gets one full exchange, and the check after it avoids
    // sleeping once kwin has answered.
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (stream_->node < 0 && stream_->failed.empty() && !stream_->closed) {
        if (!wayland_->roundtrip())
            throw CaptureError("the Wayland compositor closed the connection");
        if (stream_->node >= 0 || !stream_->failed.empty() || stream_->closed)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            throw CaptureError("kwin did not start the screen cast of " + target_.id);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!stream_->failed.empty())
        throw CaptureError("kwin could not record " + target_.id + ": " + stream_->failed);
    if (stream_->closed)
        throw CaptureError("kwin ended the screen cast of " + target_.id);
    // The node is non-negative here, as the loop ended without a failure or a close.
    frames_ = std::make_unique<PipeWireFrames>(static_cast<std::uint32_t>(stream_->node));
    if (!frames_->waitForFirst(kFirstPictureDeadline)) {
        (void)frames_->take(true); // a failed stream says more than the missing picture
        throw CaptureError("the screen cast of " + target_.id + " sent no picture");
    }
    // kwin sends pictures only on change, so the first nextFrame after a (re)start asks for one
    // regardless.
    forceNext_ = true;
}

std::optional<CapturedImage> KwinCapture::nextFrame(bool force) {
    // poll() dispatches pending events, so a close kwin sent since the last call shows up in
    // stream_ below.
    if (!wayland_->poll() || wayland_->broken())
        throw CaptureError("the Wayland compositor closed the connection");
    if (stream_->closed)
        throw CaptureError("kwin ended the screen cast of " + target_.id);
    const bool again = force || forceNext_;
    forceNext_ = false;
    return frames_->take(again);
}

void KwinCapture::setShowsCursor(bool shows) {
    // The cursor mode is fixed when a stream starts, so a real change restarts it; an unchanged
    // value must not.
    if (shows == showsCursor_)
        return;
    showsCursor_ = shows;
    open();
}

} // namespace zelto
