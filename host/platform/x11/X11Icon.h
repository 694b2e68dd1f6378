#pragma once
// Application icons from _NET_WM_ICON, drawn into a square and encoded as PNG with libavcodec's
// PNG encoder (alpha kept). Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/base/Bytes.h"

namespace zelto {

// `netWmIcon`: the property's 32-bit values (width, height, then width × height ARGB pixels, one
// image after another). Picks the smallest image at least `pixels` wide, else the largest, and
// scales it to pixels × pixels. nullopt when the property holds no usable image.
std::optional<Bytes> iconPNGFromNetWmIcon(const std::vector<std::uint32_t>& netWmIcon, int pixels);

// RGBA pixels (row-major, 4 bytes each) as a PNG file; nullopt when encoding fails.
std::optional<Bytes> encodePNG(const std::uint8_t* rgba, int width, int height);

} // namespace zelto
