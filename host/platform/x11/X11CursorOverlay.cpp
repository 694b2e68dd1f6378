/*
 * Keeps the last XFixes cursor image and its position. changed polls the server and tells whether
 * the cursor, before or after the poll, touches the given area. blend then draws the stored image,
 * premultiplied ARGB, over a B,G,R,X picture whose origin is that area's origin, clipping to the
 * picture.
 */
#include "host/platform/x11/X11CursorOverlay.h"

#include <xcb/xfixes.h>

#include <algorithm>

namespace zelto {

bool X11CursorOverlay::changed(const Rect& area) {
    if (!x_->hasXFixes())
        return false;
    auto reply = xanswer(x_->get(), xcb_xfixes_get_cursor_image_reply,
                         xcb_xfixes_get_cursor_image(x_->get()));
    if (!reply)
        return false;
    // The image's top-left is the pointer minus the hotspot: a pointer at 100,50 with hotspot 4,2
    // gives 96,48.
    const int left = reply->x - reply->xhot;
    const int top = reply->y - reply->yhot;
    // The serial tells cursor images apart, so the same place and serial with an image already
    // held means nothing to redraw.
    const bool same =
        left == left_ && top == top_ && reply->cursor_serial == serial_ && !pixels_.empty();
    if (same)
        return false;
    // The old rectangle is tested too, so a cursor leaving the area still reports a change and its
    // old position gets redrawn without it.
    const bool wasInside = !pixels_.empty() && intersects(left_, top_, width_, height_, area);
    left_ = left;
    top_ = top;
    width_ = reply->width;
    height_ = reply->height;
    serial_ = reply->cursor_serial;
    const auto* image = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    pixels_.assign(image, image + static_cast<std::size_t>(reply->width) * reply->height);
    return wasInside || intersects(left, top, width_, height_, area);
}

void X11CursorOverlay::blend(std::uint8_t* pixels, int width, int height, int stride,
                             const Rect& area) const {
    if (pixels_.empty())
        return;
    const int offsetX = left_ - static_cast<int>(area.x);
    const int offsetY = top_ - static_cast<int>(area.y);
    for (int cy = 0; cy < height_; ++cy) {
        const int py = offsetY + cy;
        if (py < 0 || py >= height)
            continue;
        for (int cx = 0; cx < width_; ++cx) {
            const int px = offsetX + cx;
            if (px < 0 || px >= width)
                continue;
            // Premultiplied ARGB over B, G, R, X.
            const std::uint32_t c = pixels_[static_cast<std::size_t>(cy) * width_ + cx];
            const unsigned alpha = c >> 24;
            if (alpha == 0)
                continue;
            std::uint8_t* d = pixels + static_cast<std::size_t>(py) * stride + px * 4;
            const unsigned inverse = 255 - alpha;
            // Premultiplied over: source plus destination times (255−alpha)/255, capped at 255.
            // With alpha 128, source 100 and destination 200, this gives 100+200·127/255 = 199.
            d[0] = static_cast<std::uint8_t>(std::min(255u, (c & 0xff) + d[0] * inverse / 255));
            d[1] =
                static_cast<std::uint8_t>(std::min(255u, ((c >> 8) & 0xff) + d[1] * inverse / 255));
            d[2] = static_cast<std::uint8_t>(
                std::min(255u, ((c >> 16) & 0xff) + d[2] * inverse / 255));
        }
    }
}

} // namespace zelto
