/*
 * Checks that iconPNGFromNetWmIcon turns a _NET_WM_ICON property into a 48-pixel square PNG with
 * alpha, or gives nothing for empty, short, zero-sized or oversized images; pngHeader reads back
 * only the fields the test compares.
 */
#include "host/platform/x11/X11Icon.h"

#include <gtest/gtest.h>

#include "tests/support/XTestWindow.h"

namespace zelto {
namespace {

// Width, height and colour type from a PNG's IHDR chunk.
struct PngHeader {
    std::uint32_t width = 0, height = 0;
    int colourType = -1;
};
PngHeader pngHeader(const Bytes& png) {
    const Bytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Eight signature bytes, the chunk length, the chunk type and the IHDR fields up to colour
    // type at byte 25 make 26 bytes; shorter or non-PNG input gives width 0, height 0 and colour
    // type -1, which fail every check below.
    if (png.size() < 26 || !std::equal(signature.begin(), signature.end(), png.begin()))
        return {};
    auto be32 = [&](std::size_t at) {
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
               std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    };
    // IHDR data starts at byte 16, after signature, length and type; byte 24, the bit depth, is
    // skipped.
    return {be32(16), be32(20), png[25]};
}

TEST(IconPNG, DrawsTheBestImageIntoASquareWithAlpha) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> icon;
        int pixels;
        bool drawn;
    };
    auto twoImages = test::netWmIcon({16, 64}, 0xFFFF0000);
    auto truncated = test::netWmIcon({32}, 0xFF00FF00);
    // Cutting ten values leaves the header claiming 32 by 32 pixels it no longer holds.
    truncated.resize(truncated.size() - 10);
    const Case cases[] = {
        {"two sizes", twoImages, 48, true},
        {"only smaller than asked", test::netWmIcon({16}, 0x800000FF), 48, true},
        {"exact size", test::netWmIcon({48}, 0xFFFFFFFF), 48, true},
        {"empty property", {}, 48, false},
        {"claims more pixels than it holds", truncated, 48, false},
        {"zero-sized image", {0, 0}, 48, false},
        {"absurd size", {100000, 100000, 1, 2, 3}, 48, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto png = iconPNGFromNetWmIcon(c.icon, c.pixels);
        ASSERT_EQ(png.has_value(), c.drawn);
        if (!png)
            continue;
        const auto header = pngHeader(*png);
        EXPECT_EQ(header.width, 48u);
        EXPECT_EQ(header.height, 48u);
        EXPECT_EQ(header.colourType, 6) << "RGBA";
    }
}

} // namespace
} // namespace zelto
