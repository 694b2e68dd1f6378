// Picture decoding, scaling and PNG encoding with libavcodec, from a BMP written by the test.
#include "host/platform/linux/FfmpegImageTranscoder.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// Appends v low byte first, the little-endian order BMP uses: 0x12345678 goes in as 78 56 34 12.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A 24-bit bottom-up BMP of one colour.
Bytes bmp(int width, int height) {
    // Each pixel row is padded to a multiple of four bytes: width 1024 gives 3072 bytes unchanged,
    // while width 1 would give (3 + 3) & ~3 = 4.
    const std::uint32_t row = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
    const std::uint32_t pixels = row * static_cast<std::uint32_t>(height);
    // The bytes written before the pixels add up to 54, the offset stored next: 2 for BM, three
    // 32-bit fields, then a 40-byte block whose first field is its own size.
    Bytes b{'B', 'M'};
    put32(b, 54 + pixels);
    put32(b, 0);
    put32(b, 54);
    put32(b, 40);
    put32(b, static_cast<std::uint32_t>(width));
    put32(b, static_cast<std::uint32_t>(height));
    put16(b, 1);
    put16(b, 24);
    put32(b, 0);
    put32(b, pixels);
    put32(b, 2835);
    put32(b, 2835);
    put32(b, 0);
    put32(b, 0);
    // Each byte at an index divisible by three is 200 and every other byte is 40. Rows of 3072
    // bytes keep that pattern aligned, so every pixel gets the same three bytes.
    for (std::uint32_t i = 0; i < pixels; ++i)
        b.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 200 : 40));
    return b;
}

TEST(FfmpegImageTranscoderTest, ScalesToAPngOfTheAskedSize) {
    FfmpegImageTranscoder images;
    const Bytes source = bmp(1024, 512);
    const auto size = images.size(source);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1024);
    EXPECT_EQ(size->height, 512);

    const auto png = images.png(source, {256, 128});
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), 8u);
    EXPECT_EQ((*png)[0], 0x89);
    EXPECT_EQ((*png)[1], 'P');
    // The PNG decodes again, at the new size.
    const auto again = images.size(*png);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->width, 256);
    EXPECT_EQ(again->height, 128);
}

TEST(FfmpegImageTranscoderTest, WhatDoesNotDecodeGivesNothing) {
    FfmpegImageTranscoder images;
    const Bytes garbage{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_EQ(images.size(garbage), std::nullopt);
    EXPECT_EQ(images.png(garbage, {10, 10}), std::nullopt);
    Bytes truncated = bmp(64, 64);
    // Thirty bytes keep the file header and part of the following block, but no pixels.
    truncated.resize(30);
    EXPECT_EQ(images.size(truncated), std::nullopt);
    // A target width of zero is refused even for an image that decodes.
    EXPECT_EQ(images.png(bmp(8, 8), {0, 5}), std::nullopt);
}

} // namespace
} // namespace zelto
