#include "host/media/FrameConverter.h"
#include "host/media/PictureChanges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace zelto {
namespace {

// A B, G, R, X picture with rows padded past their pixels, as a grab of a wider area may be.
struct Picture {
    Picture(int w, int h, int padding) : width(w), height(h), stride(w * 4 + padding) {
        pixels.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h) +
                          kCapturedImageSlack,
                      0xEE);
    }
    void fill(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &pixels[static_cast<std::size_t>(y * stride + x * 4)];
                p[0] = b;
                p[1] = g;
                p[2] = r;
                p[3] = 0;
            }
    }
    CapturedImage image() const { return CapturedImage{pixels.data(), width, height, stride, 0}; }

    int width, height, stride;
    std::vector<std::uint8_t> pixels;
};

// The first sample of each plane, and that every sample of each plane is within 2 of it.
struct Yuv {
    int y, u, v;
};
Yuv uniformSample(const AVFrame& f) {
    const int values[3] = {f.data[0][0], f.data[1][0], f.data[2][0]};
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? (f.width + 1) / 2 : f.width;
        const int h = plane ? (f.height + 1) / 2 : f.height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (std::abs(f.data[plane][y * f.linesize[plane] + x] - values[plane]) > 2)
                    ADD_FAILURE() << "plane " << plane << " differs at " << x << "," << y;
    }
    return {values[0], values[1], values[2]};
}

// BT.601 limited range, the encoder's colour space.
TEST(FrameConverter, ConvertsColoursInPlaceFromPaddedRows) {
    struct Case {
        const char* name;
        std::uint8_t r, g, b;
        Yuv expected;
    };
    const Case cases[] = {
        {"white", 255, 255, 255, {235, 128, 128}}, {"black", 0, 0, 0, {16, 128, 128}},
        {"red", 255, 0, 0, {82, 90, 240}},         {"green", 0, 255, 0, {145, 54, 34}},
        {"blue", 0, 0, 255, {41, 240, 110}},
    };
    FrameConverter converter(64, 48);
    Picture picture(64, 48, 32);
    // One buffer for every case: each conversion reads the picture as it is now.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        picture.fill(c.r, c.g, c.b);
        const auto frame = converter.convert(picture.image());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 64);
        EXPECT_EQ(frame->height, 48);
        const Yuv got = uniformSample(*frame);
        EXPECT_NEAR(got.y, c.expected.y, 2);
        EXPECT_NEAR(got.u, c.expected.u, 2);
        EXPECT_NEAR(got.v, c.expected.v, 2);
    }
}

TEST(FrameConverter, ScalesToTheEncodedSizeAndFollowsASourceSizeChange) {
    FrameConverter converter(32, 24);
    for (const auto& [w, h] : {std::pair{64, 48}, std::pair{128, 96}, std::pair{32, 24}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Picture picture(w, h, 0);
        picture.fill(255, 255, 255);
        const auto frame = converter.convert(picture.image());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 32);
        EXPECT_EQ(frame->height, 24);
        EXPECT_NEAR(uniformSample(*frame).y, 235, 2);
    }
}

// A frame given back is handed out again: no picture is allocated per frame once the stream runs.
TEST(FrameConverter, ReusesFramesGivenBack) {
    FrameConverter converter(64, 48);
    Picture picture(64, 48, 0);
    picture.fill(10, 20, 30);
    const std::uint8_t* first = nullptr;
    {
        const auto frame = converter.convert(picture.image());
        ASSERT_TRUE(frame);
        first = frame->data[0];
    }
    const auto again = converter.convert(picture.image());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data[0], first);
    // One still held: the next is another picture.
    const auto other = converter.convert(picture.image());
    ASSERT_TRUE(other);
    EXPECT_NE(other->data[0], again->data[0]);
}

// Frames still held when the converter goes stay valid and are freed when let go.
TEST(FrameConverter, FramesOutliveTheConverter) {
    std::shared_ptr<AVFrame> frame;
    {
        FrameConverter converter(16, 16);
        Picture picture(16, 16, 0);
        picture.fill(255, 255, 255);
        frame = converter.convert(picture.image());
    }
    ASSERT_TRUE(frame);
    EXPECT_NEAR(uniformSample(*frame).y, 235, 2);
}

} // namespace
} // namespace zelto

namespace zelto {
namespace {

// Every sample of the three planes of two pictures of one size.
bool samePlanes(const AVFrame& a, const AVFrame& b) {
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? a.height : (a.height + 1) / 2;
        const int bytes = plane == 0 ? a.width : (a.width + 1) / 2;
        for (int y = 0; y < rows; ++y)
            if (std::memcmp(a.data[plane] + y * a.linesize[plane],
                            b.data[plane] + y * b.linesize[plane],
                            static_cast<std::size_t>(bytes)) != 0)
                return false;
    }
    return true;
}

// A picture of noise with a different patch per `seed` in rows [top, top + rows).
void paintNoise(Picture& picture, std::uint32_t seed, int top, int rows) {
    for (int y = top; y < top + rows; ++y)
        for (int x = 0; x < picture.width * 4; ++x) {
            seed = seed * 1664525u + 1013904223u;
            picture.pixels[static_cast<std::size_t>(y * picture.stride + x)] =
                static_cast<std::uint8_t>(seed >> 24);
        }
}

// Converting only the rows a picture says changed gives exactly what converting all of it gives,
// for bands at the top, in the middle off the block grid, at the bottom, and none at all.
TEST(FrameConverterChangedRows, MatchesAWholeConversionAndConvertsOnlyTheBand) {
    const int w = 96, h = 80;
    struct Case {
        const char* what;
        int first, count;
        std::int64_t rowsConverted; // whole blocks of 16 rows around the change
    } cases[] = {
        {"a character in the middle, off the grid", 21, 9, 16},
        {"across two blocks", 30, 4, 32},
        {"the top row", 0, 1, 16},
        {"the bottom rows", 75, 5, 16},
        {"nothing changed", 0, 0, 0},
        {"a third of the picture: converted whole", 10, 27, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Picture picture(w, h, 8);
        paintNoise(picture, 1, 0, h);
        FrameConverter partial(w, h);
        ASSERT_TRUE(partial.convert(picture.image()));
        const auto before = partial.rowsConverted();

        paintNoise(picture, 2, c.first, c.count);
        auto image = picture.image();
        image.changedRows = CapturedImage::Rows{c.first, c.count};
        auto changed = partial.convert(image);
        ASSERT_TRUE(changed);
        EXPECT_EQ(partial.rowsConverted() - before, c.rowsConverted);

        FrameConverter whole(w, h);
        auto reference = whole.convert(picture.image());
        ASSERT_TRUE(reference);
        EXPECT_TRUE(samePlanes(*changed, *reference));
    }
}

// Unset rows, a scaled conversion and a first picture convert everything.
TEST(FrameConverterChangedRows, WithoutAKeptPictureOrWhenScaledEverythingIsConverted) {
    Picture picture(64, 48, 0);
    paintNoise(picture, 3, 0, 48);
    auto image = picture.image();
    image.changedRows = CapturedImage::Rows{10, 2};
    FrameConverter first(64, 48);
    ASSERT_TRUE(first.convert(image));
    EXPECT_EQ(first.rowsConverted(), 48) << "nothing kept yet";
    image.changedRows.reset();
    ASSERT_TRUE(first.convert(image));
    EXPECT_EQ(first.rowsConverted(), 96) << "unset: everything may have changed";

    FrameConverter scaled(32, 24);
    image.changedRows = CapturedImage::Rows{10, 2};
    ASSERT_TRUE(scaled.convert(image));
    ASSERT_TRUE(scaled.convert(image));
    EXPECT_EQ(scaled.rowsConverted(), 96) << "scaling mixes rows: whole pictures";
}

// A changed band goes into the kept picture itself once nobody else holds it; a picture still held
// (an encoder reading it) is never written, the band goes into a copy.
TEST(FrameConverterChangedRows, WritesTheKeptPictureInPlaceOnlyOnceNobodyHoldsIt) {
    const int w = 64, h = 48;
    Picture picture(w, h, 0);
    paintNoise(picture, 4, 0, h);
    FrameConverter converter(w, h);
    auto held = converter.convert(picture.image());
    ASSERT_TRUE(held);
    FrameConverter reference(w, h);
    const auto asTaken = reference.convert(picture.image());

    paintNoise(picture, 5, 20, 4);
    auto image = picture.image();
    image.changedRows = CapturedImage::Rows{20, 4};
    auto copy = converter.convert(image);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), held.get());
    EXPECT_EQ(converter.picturesCopied(), 1);
    EXPECT_TRUE(samePlanes(*held, *asTaken)) << "the held picture was written";

    held.reset();
    const AVFrame* kept = copy.get();
    copy.reset();
    paintNoise(picture, 6, 40, 8);
    image.changedRows = CapturedImage::Rows{40, 8};
    auto inPlace = converter.convert(image);
    ASSERT_TRUE(inPlace);
    EXPECT_EQ(inPlace.get(), kept);
    EXPECT_EQ(converter.picturesCopied(), 1);
    const auto whole = reference.convert(picture.image());
    EXPECT_TRUE(samePlanes(*inPlace, *whole));
}

// Each picture carries, per band of 16 rows, the picture that last changed it; an encoder that
// last encoded picture n learns which bands are unchanged since, across any pictures in between.
TEST(FrameConverterChangedRows, PicturesCarryWhichBandsChangedWhen) {
    const int w = 32, h = 80; // five bands
    Picture picture(w, h, 0);
    paintNoise(picture, 7, 0, h);
    FrameConverter converter(w, h);
    std::vector<std::shared_ptr<AVFrame>> frames;
    auto convert = [&](std::optional<CapturedImage::Rows> rows) {
        auto image = picture.image();
        image.changedRows = rows;
        frames.push_back(converter.convert(image));
        const auto* changes = changesOf(*frames.back());
        EXPECT_TRUE(changes);
        return changes ? *changes : PictureChanges{};
    };
    using Stamps = std::vector<std::uint64_t>;
    struct Step {
        const char* what;
        std::optional<CapturedImage::Rows> rows;
        Stamps stamps;
    } steps[] = {
        {"the first picture: all of it", CapturedImage::Rows{0, 0}, {1, 1, 1, 1, 1}},
        {"a character across two bands", CapturedImage::Rows{21, 12}, {1, 2, 2, 1, 1}},
        {"nothing", CapturedImage::Rows{0, 0}, {1, 2, 2, 1, 1}},
        {"the bottom row", CapturedImage::Rows{79, 1}, {1, 2, 2, 1, 4}},
        {"unknown: all of it", std::nullopt, {5, 5, 5, 5, 5}},
    };
    std::uint64_t source = 0;
    for (std::uint64_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].what);
        const auto changes = convert(steps[i].rows);
        EXPECT_EQ(changes.number, i + 1);
        EXPECT_EQ(changes.bandChangedAt, steps[i].stamps);
        if (i == 0)
            source = changes.source;
        EXPECT_EQ(changes.source, source);
        if (i == 3) {
            using Flags = std::vector<bool>;
            EXPECT_EQ(changes.unchangedSince(source, 3), (Flags{true, true, true, true, false}));
            EXPECT_EQ(changes.unchangedSince(source, 1), (Flags{true, false, false, true, false}));
            EXPECT_EQ(changes.unchangedSince(source, 4), Flags(5, true));
            EXPECT_TRUE(changes.unchangedSince(source, 5).empty()) << "a later picture";
            EXPECT_TRUE(changes.unchangedSince(source + 1, 3).empty()) << "another converter";
        }
    }
    FrameConverter other(w, h);
    auto image = picture.image();
    const auto otherFrame = other.convert(image);
    ASSERT_TRUE(otherFrame && changesOf(*otherFrame));
    EXPECT_NE(changesOf(*otherFrame)->source, source);
}

} // namespace
} // namespace zelto
