/*
 * Reads rectangles of an X drawable as 32-bit Z-pixmap pixels. It uses a MIT-SHM segment when the
 * server accepts one, and otherwise a vector copied from a GetImage reply. grab reads the whole
 * area and records it in held_. grabRows then refreshes only a band of rows in that same buffer,
 * and does a full grab when the drawable, area or path differs from held_. The pointer either call
 * returns points into storage that the next call writes over.
 */
#include "host/platform/x11/X11ImageGrabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace zelto {

X11ImageGrabber::X11ImageGrabber(std::shared_ptr<X11Connection> x)
    : x_(std::move(x)), shmUsable_(x_->hasShm()) {}

X11ImageGrabber::~X11ImageGrabber() {
    releaseSegment();
}

void X11ImageGrabber::releaseSegment() {
    // The held picture lives in the segment, so it is forgotten along with it.
    held_.reset();
    if (segment_) {
        xcb_shm_detach(x_->get(), segment_);
        xcb_flush(x_->get());
    }
    if (address_)
        shmdt(address_);
    segment_ = 0;
    address_ = nullptr;
    size_ = 0;
}

bool X11ImageGrabber::ensureSegment(std::size_t bytes) {
    if (!shmUsable_)
        return false;
    // Slack bytes follow the picture, as copy_ keeps on the plain path; a segment already big
    // enough is reused as it is.
    bytes += kCapturedImageSlack;
    if (address_ && size_ >= bytes)
        return true;
    releaseSegment();
    // Any failure from here on turns shared memory off for this grabber, so every later grab takes
    // the GetImage path.
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        shmUsable_ = false;
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat reports failure as this address
    if (address == reinterpret_cast<void*>(-1)) {
        // The segment was never attached, so its id is removed and the segment goes away.
        shmctl(id, IPC_RMID, nullptr);
        shmUsable_ = false;
        return false;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(x_->get());
    // Checked and waited on, so a server that cannot attach the segment is found here rather than
    // at the first grab.
    auto* error = xcb_request_check(
        x_->get(), xcb_shm_attach_checked(x_->get(), segment, static_cast<std::uint32_t>(id), 0));
    // Attached (or refused): either way nobody else may find the segment from now on.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        ::free(error);
        shmdt(address);
        shmUsable_ = false;
        return false;
    }
    address_ = static_cast<std::uint8_t*>(address);
    size_ = bytes;
    segment_ = segment;
    return true;
}

const std::uint8_t* X11ImageGrabber::grabRows(xcb_drawable_t drawable, int x, int y, int width,
                                              int height, int top, int rows, int* errorCode) {
    const bool shared = address_ != nullptr;
    top = std::clamp(top, 0, height);
    rows = std::clamp(rows, 0, height - top);
    // Only a picture of exactly this drawable, area and path can take a band; anything else reads
    // the whole area.
    if (!held_ || *held_ != Area{drawable, x, y, width, height, shared})
        return grab(drawable, x, y, width, height, errorCode);
    if (errorCode)
        *errorCode = 0;
    std::uint8_t* picture = shared ? address_ : copy_.data();
    // With no rows to read, the held picture is already the answer.
    if (rows == 0)
        return picture;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // Example: width 1920 and top 100 give rowBytes 7680 and an offset of 768000, where the band
    // lands in the picture.
    const std::size_t offset = rowBytes * static_cast<std::size_t>(top);
    const auto left = static_cast<std::int16_t>(x);
    const auto bandTop = static_cast<std::int16_t>(y + top);
    const auto w = static_cast<std::uint16_t>(width);
    const auto h = static_cast<std::uint16_t>(rows);
    xcb_generic_error_t* error = nullptr;
    if (shared) {
        // The server writes the band straight into the segment at that offset, so nothing is
        // copied here.
        auto reply = xreply(
            xcb_shm_get_image_reply(x_->get(),
                                    xcb_shm_get_image(x_->get(), drawable, left, bandTop, w, h, ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segment_,
                                                      static_cast<std::uint32_t>(offset)),
                                    &error));
        if (reply)
            return picture;
    } else {
        auto reply = xreply(xcb_get_image_reply(
            x_->get(),
            xcb_get_image(x_->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, left, bandTop, w, h, ~0u),
            &error));
        const std::size_t bytes = rowBytes * static_cast<std::size_t>(rows);
        if (reply && static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) >= bytes) {
            std::memcpy(copy_.data() + offset, xcb_get_image_data(reply.get()), bytes);
            return picture;
        }
    }
    // After a failed band the picture may be partly stale, so it is no longer held and the next
    // grabRows reads everything.
    held_.reset();
    if (errorCode && error)
        *errorCode = error->error_code;
    ::free(error);
    return nullptr;
}

const std::uint8_t* X11ImageGrabber::grab(xcb_drawable_t drawable, int x, int y, int width,
                                          int height, int* errorCode) {
    held_.reset();
    if (errorCode)
        *errorCode = 0;
    if (width <= 0 || height <= 0)
        return nullptr;
    const std::size_t bytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    const auto left = static_cast<std::int16_t>(x);
    const auto top = static_cast<std::int16_t>(y);
    const auto w = static_cast<std::uint16_t>(width);
    const auto h = static_cast<std::uint16_t>(height);
    xcb_generic_error_t* error = nullptr;
    // ensureSegment also picks the path: false means plain GetImage.
    if (ensureSegment(bytes)) {
        auto reply = xreply(
            xcb_shm_get_image_reply(x_->get(),
                                    xcb_shm_get_image(x_->get(), drawable, left, top, w, h, ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                                    &error));
        if (reply) {
            held_ = Area{drawable, x, y, width, height, true};
            return address_;
        }
    } else {
        plain_ = xreply(xcb_get_image_reply(
            x_->get(),
            xcb_get_image(x_->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, left, top, w, h, ~0u),
            &error));
        if (plain_ && static_cast<std::size_t>(xcb_get_image_data_length(plain_.get())) >= bytes) {
            // The reply ends with the last pixel; the picture is handed on with its slack.
            copy_.resize(bytes + kCapturedImageSlack);
            std::memcpy(copy_.data(), xcb_get_image_data(plain_.get()), bytes);
            // The reply is freed as soon as its pixels are copied; the picture is kept in copy_
            // instead.
            plain_.reset();
            held_ = Area{drawable, x, y, width, height, false};
            return copy_.data();
        }
    }
    if (errorCode && error)
        *errorCode = error->error_code;
    ::free(error);
    return nullptr;
}

} // namespace zelto
