/*
 * Grabs one rectangle of the X root as 32-bit pixels, on a connection of its own. The constructor
 * checks the root depth's pixel format, attaches a shared-memory segment when MIT-SHM is there and
 * sets up damage reporting, with an XFixes region when available, to learn where things changed.
 * nextFrame drains damage events and checks the cursor. It grabs only when the area or the cursor
 * in it changed, when forced, or on the first call. The frame points into the segment or into the
 * last GetImage reply, so its pixels hold only until the next grab.
 */
#include "host/platform/linux/X11DisplayCapture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace zelto {

namespace {

// Frame times in microseconds of the monotonic clock, unaffected by changes to the wall time.
std::uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Half-open overlap: rectangles that only touch do not intersect; e.g. one at x 0 with width 10
// and one at x 10.
bool intersects(int ax, int ay, int aw, int ah, const Rect& b) {
    return ax < b.x + b.width && ay < b.y + b.height && ax + aw > b.x && ay + ah > b.y;
}

} // namespace

X11DisplayCapture::X11DisplayCapture(const std::string& display, Rect area,
                                     const CaptureOptions& options)
    : area_(area), width_(static_cast<int>(area.width)), height_(static_cast<int>(area.height)),
      showsCursor_(options.showsCursor) {
    try {
        // X11Error is rethrown as CaptureError, so callers deal with one exception type.
        x_ = X11Connection::open(display.empty() ? nullptr : display.c_str());
    } catch (const X11Error& e) {
        throw CaptureError(e.what());
    }
    if (width_ <= 0 || height_ <= 0)
        throw CaptureError("the display has no area");
    // Grabs are read as 32-bit pixels: the root's depth must be stored in 32 bits.
    const auto* setup = xcb_get_setup(x_->get());
    bool thirtyTwo = false;
    // The last pixmap format listed for the root depth decides; e.g. depth 24 stored in 32 bits
    // per pixel passes, depth 24 packed into 24 bits does not.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == x_->screen()->root_depth)
            thirtyTwo = it.data->bits_per_pixel == 32;
    if (!thirtyTwo || x_->screen()->root_depth < 24)
        throw CaptureError("unsupported screen pixel format (depth " +
                           std::to_string(x_->screen()->root_depth) + ")");
    // A failed attachment leaves shmAddress_ null, and grabs then use GetImage.
    if (x_->hasShm())
        attachSharedMemory();
    if (x_->hasDamage()) {
        damage_ = xcb_generate_id(x_->get());
        // At the NON_EMPTY level the server sends one notify when the damage turns non-empty, and
        // no more until it is subtracted.
        xcb_damage_create(x_->get(), damage_, x_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        // Damage events are numbered from the extension's first event.
        damageEvent_ =
            xcb_get_extension_data(x_->get(), &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        if (x_->hasXFixes()) {
            region_ = xcb_generate_id(x_->get());
            // An empty region that each subtract fills with the damaged area, to test it against
            // the capture rectangle.
            xcb_xfixes_create_region(x_->get(), region_, 0, nullptr);
        }
    }
    // Sends the creation requests now, since none of them waits for a reply.
    xcb_flush(x_->get());
}

X11DisplayCapture::~X11DisplayCapture() {
    // Resources go in reverse order of creation; the flush sends the detach before the local
    // mapping is dropped.
    if (region_)
        xcb_xfixes_destroy_region(x_->get(), region_);
    if (damage_)
        xcb_damage_destroy(x_->get(), damage_);
    if (segment_)
        xcb_shm_detach(x_->get(), segment_);
    xcb_flush(x_->get());
    if (shmAddress_)
        shmdt(shmAddress_);
}

void X11DisplayCapture::attachSharedMemory() {
    // Four bytes per pixel; e.g. 1920x1080 takes 8,294,400 bytes.
    const std::size_t size = static_cast<std::size_t>(width_) * height_ * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        return;
    void* address = shmat(id, nullptr, 0);
    // shmat reports failure as (void*)-1, not as null.
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(x_->get());
    auto* error = xcb_request_check(
        x_->get(), xcb_shm_attach_checked(x_->get(), segment, static_cast<std::uint32_t>(id), 0));
    // Attached (or refused): either way nobody else may find the segment from now on.
    shmctl(id, IPC_RMID, nullptr);
    // The server refused the segment: the mapping is dropped and grabs use GetImage.
    if (error) {
        ::free(error);
        shmdt(address);
        return;
    }
    shmAddress_ = static_cast<std::uint8_t*>(address);
    segment_ = segment;
}

bool X11DisplayCapture::areaDamaged() {
    bool notified = false;
    // Every pending event is taken off the queue so none pile up, but only damage notifies count;
    // the mask drops the sent-event bit.
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
        if ((event->response_type & 0x7f) == damageEvent_)
            notified = true;
        ::free(event);
    }
    if (!damage_)
        return true; // no damage reports: every tick may have changed
    if (!notified)
        return false;
    // Without XFixes the damaged area is unknown, so any notice counts as a change of the captured
    // area.
    if (!region_) {
        xcb_damage_subtract(x_->get(), damage_, XCB_NONE, XCB_NONE);
        return true;
    }
    // Subtract moves the damage gathered so far into region_ and empties it, so the next notice
    // means new damage.
    xcb_damage_subtract(x_->get(), damage_, XCB_NONE, region_);
    auto reply = xreply(xcb_xfixes_fetch_region_reply(
        x_->get(), xcb_xfixes_fetch_region(x_->get(), region_), nullptr));
    // When the region cannot be read, a change is assumed.
    if (!reply)
        return true;
    const auto* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    // E.g. an area at x 0 with width 1920 and damage starting at x 1920 do not overlap: no frame.
    for (int i = 0; i < count; ++i)
        if (intersects(rects[i].x, rects[i].y, rects[i].width, rects[i].height, area_))
            return true;
    return false;
}

bool X11DisplayCapture::cursorChanged() {
    auto reply = xreply(xcb_xfixes_get_cursor_image_reply(
        x_->get(), xcb_xfixes_get_cursor_image(x_->get()), nullptr));
    if (!reply)
        return false;
    const int left = reply->x - reply->xhot;
    const int top = reply->y - reply->yhot;
    // An empty cursorPixels_ means no cursor has been read yet, so the first reading counts as a
    // change wherever it overlaps the area.
    const bool same = left == cursorLeft_ && top == cursorTop_ &&
                      reply->cursor_serial == cursorSerial_ && !cursorPixels_.empty();
    if (same)
        return false;
    // Where the cursor was also matters: after it leaves the area, the area must be grabbed again
    // without it.
    const bool wasInside = !cursorPixels_.empty() &&
                           intersects(cursorLeft_, cursorTop_, cursorWidth_, cursorHeight_, area_);
    cursorLeft_ = left;
    cursorTop_ = top;
    cursorWidth_ = reply->width;
    cursorHeight_ = reply->height;
    cursorSerial_ = reply->cursor_serial;
    const auto* image = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    // The image holds width times height 32-bit ARGB values.
    cursorPixels_.assign(image, image + static_cast<std::size_t>(reply->width) * reply->height);
    return wasInside || intersects(left, top, cursorWidth_, cursorHeight_, area_);
}

void X11DisplayCapture::grab() {
    // X requests carry 16-bit coordinates and sizes.
    const auto x = static_cast<std::int16_t>(area_.x);
    const auto y = static_cast<std::int16_t>(area_.y);
    const auto w = static_cast<std::uint16_t>(width_);
    const auto h = static_cast<std::uint16_t>(height_);
    xcb_generic_error_t* error = nullptr;
    // The shared-memory reply only confirms the grab; the pixels are in the segment.
    if (shmAddress_) {
        auto reply = xreply(
            xcb_shm_get_image_reply(x_->get(),
                                    xcb_shm_get_image(x_->get(), x_->root(), x, y, w, h, ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                                    &error));
        if (reply) {
            pixels_ = shmAddress_;
            return;
        }
    } else {
        plain_ = xreply(xcb_get_image_reply(
            x_->get(),
            xcb_get_image(x_->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), x, y, w, h, ~0u),
            &error));
        // A reply shorter than width times height times 4 bytes is treated as a failed grab.
        if (plain_ && xcb_get_image_data_length(plain_.get()) >=
                          static_cast<int>(static_cast<std::size_t>(width_) * height_ * 4)) {
            pixels_ = xcb_get_image_data(plain_.get());
            return;
        }
    }
    // The code is 0 when no X error came back, e.g. for a short GetImage reply.
    const int code = error ? error->error_code : 0;
    ::free(error);
    // A lost connection is reported apart from a refused request.
    if (!x_->healthy())
        throw CaptureError("the X server connection was lost");
    throw CaptureError("screen grab failed (X error " + std::to_string(code) + ")");
}

void X11DisplayCapture::blendCursor() {
    if (cursorPixels_.empty())
        return;
    // pixels_ points into the segment or into the kept reply, both held by this capture, so the
    // cursor is blended in place.
    auto* pixels = const_cast<std::uint8_t*>(pixels_);
    const int offsetX = cursorLeft_ - static_cast<int>(area_.x);
    const int offsetY = cursorTop_ - static_cast<int>(area_.y);
    for (int cy = 0; cy < cursorHeight_; ++cy) {
        const int py = offsetY + cy;
        if (py < 0 || py >= height_)
            continue;
        for (int cx = 0; cx < cursorWidth_; ++cx) {
            const int px = offsetX + cx;
            if (px < 0 || px >= width_)
                continue;
            // Premultiplied ARGB over B, G, R, X.
            const std::uint32_t c = cursorPixels_[static_cast<std::size_t>(cy) * cursorWidth_ + cx];
            const unsigned alpha = c >> 24;
            if (alpha == 0)
                continue;
            std::uint8_t* d = pixels + (static_cast<std::size_t>(py) * width_ + px) * 4;
            const unsigned inverse = 255 - alpha;
            // Premultiplied over: d = c + d·(255−α)/255 per channel, capped at 255; e.g. c 128, α
            // 128, d 200 gives 128 + 25400/255 = 128 + 99 = 227.
            d[0] = static_cast<std::uint8_t>(std::min(255u, (c & 0xff) + d[0] * inverse / 255));
            d[1] =
                static_cast<std::uint8_t>(std::min(255u, ((c >> 8) & 0xff) + d[1] * inverse / 255));
            d[2] = static_cast<std::uint8_t>(
                std::min(255u, ((c >> 16) & 0xff) + d[2] * inverse / 255));
        }
    }
}

std::optional<CapturedImage> X11DisplayCapture::nextFrame(bool force) {
    // Damage is drained on every call, forced or not, so old notices do not set off later frames.
    bool changed = areaDamaged();
    if (showsCursor_ && x_->hasXFixes())
        changed = cursorChanged() || changed;
    if (!x_->healthy())
        throw CaptureError("the X server connection was lost");
    if (!changed && !force && !first_)
        return std::nullopt;
    if (first_ && damage_) {
        // Whatever changed before the first picture is in it; a notice of it still on its way
        // then finds an empty region.
        xcb_damage_subtract(x_->get(), damage_, XCB_NONE, XCB_NONE);
    }
    first_ = false;
    // The time is taken just before the pixels are read.
    const auto pts = monotonicMicros();
    grab();
    if (showsCursor_)
        blendCursor();
    // Rows are width times 4 bytes, as 32-bit Z-pixmap rows carry no padding.
    return CapturedImage{pixels_, width_, height_, width_ * 4, pts};
}

} // namespace zelto
