#pragma once
// The pointer as a capture shows it: the XFixes cursor image, where it is and whether it changed
// where it shows in a captured area, and blended (premultiplied ARGB) over a captured picture.
//
// Threads: one at a time (the owning capture's queue); it uses its capture's connection.
#include <cstdint>
#include <memory>
#include <vector>

#include "host/platform/x11/X11Connection.h"
#include "kit/base/Rect.h"

namespace zelto {

class X11CursorOverlay {
public:
    explicit X11CursorOverlay(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}

    // Reads the cursor; true when its position or shape changed where it shows in `area` (root
    // coordinates), before or after the change.
    bool changed(const Rect& area);
    // Draws the cursor as last read over `pixels` (B, G, R, X rows), which show `area`.
    void blend(std::uint8_t* pixels, int width, int height, int stride, const Rect& area) const;

private:
    std::shared_ptr<X11Connection> x_;
    int left_ = 0;
    int top_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::uint32_t serial_ = 0;
    std::vector<std::uint32_t> pixels_;
};

} // namespace zelto
