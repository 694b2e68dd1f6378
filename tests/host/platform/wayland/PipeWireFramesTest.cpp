#include "host/platform/wayland/PipeWireFrames.h"

#include <gtest/gtest.h>
#include <spa/param/video/raw.h>

#include <vector>

namespace zelto {
namespace {

TEST(PipeWireFramesTest, EveryOfferedFormatEndsInBlueGreenRedPadding) {
    // One pixel with red 0x11, green 0x22, blue 0x33 in each format's own byte order.
    struct Case {
        std::uint32_t format;
        std::vector<std::uint8_t> pixel;
    } cases[] = {
        {SPA_VIDEO_FORMAT_BGRx, {0x33, 0x22, 0x11, 0x00}},
        {SPA_VIDEO_FORMAT_BGRA, {0x33, 0x22, 0x11, 0x80}},
        {SPA_VIDEO_FORMAT_xRGB, {0x00, 0x11, 0x22, 0x33}},
        {SPA_VIDEO_FORMAT_ARGB, {0x80, 0x11, 0x22, 0x33}},
        {SPA_VIDEO_FORMAT_RGBx, {0x11, 0x22, 0x33, 0x00}},
        {SPA_VIDEO_FORMAT_RGBA, {0x11, 0x22, 0x33, 0x80}},
    };
    for (const auto& c : cases) {
        const auto order = pixelOrderForSpaFormat(c.format);
        ASSERT_TRUE(order) << c.format;
        // Two rows of two pixels, with four bytes of row padding in the source.
        std::vector<std::uint8_t> source;
        for (int row = 0; row < 2; ++row) {
            for (int x = 0; x < 2; ++x)
                source.insert(source.end(), c.pixel.begin(), c.pixel.end());
            source.insert(source.end(), {9, 9, 9, 9});
        }
        std::vector<std::uint8_t> target(16, 0xEE);
        copyPixels(source.data(), 12, 2, 2, *order, target.data());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(target[i * 4 + 0], 0x33) << c.format;
            EXPECT_EQ(target[i * 4 + 1], 0x22) << c.format;
            EXPECT_EQ(target[i * 4 + 2], 0x11) << c.format;
        }
    }
    EXPECT_FALSE(pixelOrderForSpaFormat(SPA_VIDEO_FORMAT_NV12));
    EXPECT_FALSE(pixelOrderForSpaFormat(SPA_VIDEO_FORMAT_RGB));
}

} // namespace
} // namespace zelto
