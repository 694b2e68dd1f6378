/*
 * Exercises the video encoder over real libavcodec codecs: the rate-control numbers, what its
 * callbacks hand out and in what order, key frames, rate changes, a link cap, exact H.264
 * parameter sets, the HEVC-to-H.264 fallback and a failed open. Pictures are solid colours, noise
 * or a typed text screen, each passed through the real FrameConverter before encoding. Output
 * gathers both callbacks into one ordered list. The tests take the first decoder configuration
 * record and the access units from it and decode them with the test decoder to compare with the
 * source. The hints test checks that changed-row hints gather across pictures the encoder never
 * saw.
 */
#include "host/media/VideoEncoder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/media/FrameConverter.h"
#include "host/media/ParameterSets.h"
#include "tests/support/LogCapture.h"
#include "tests/support/VideoDecoding.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace zelto {
namespace {

TEST(RateControl, FollowsTheQualityFormulaWithItsClamps) {
    struct Case {
        std::int64_t width, height;
        double fps, quality;
        std::int64_t bitRate, limitBytes;
    };
    const Case cases[] = {
        {1280, 720, 30, 1.0, 5'529'600, 1'036'800},    {1920, 1200, 60, 0.5, 15'206'400, 2'851'200},
        {2560, 1600, 60, 1.0, 49'151'999, 9'215'999},  {1280, 720, 30, 0.0, 2'000'000, 375'000},
        {3840, 2160, 60, 1.0, 80'000'000, 15'000'000}, {1280, 720, 30, 1.7, 5'529'600, 1'036'800},
        {1280, 720, 30, -0.3, 2'000'000, 375'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                     std::to_string(c.fps) + " q" + std::to_string(c.quality));
        const auto rate = VideoEncoder::rateControl(c.fps, c.quality, c.width, c.height);
        EXPECT_EQ(rate.averageBitRate, c.bitRate);
        // In every row the byte limit is the bit rate times 1.5 divided by 8, truncated:
        // 49,151,999 × 1.5 / 8 = 9,215,999.8, which gives 9,215,999.
        EXPECT_EQ(rate.dataRateLimitBytes, c.limitBytes);
        EXPECT_EQ(rate.dataRateLimitSeconds, 1.0);
    }
}

// Everything an encoder hands out, in order.
struct Output {
    // One callback delivery: either a decoder configuration record (config true, key unused) or an
    // encoded access unit with its key-frame flag.
    struct Item {
        bool config;
        Bytes data;
        bool key;
    };
    std::mutex mutex;
    std::vector<Item> items;

    // Both callbacks push into the same list under the mutex, so records and units keep the order
    // the encoder produced them in.
    VideoEncoder::Callbacks callbacks() {
        return {.onCodecConfig =
                    [this](Bytes record) {
                        std::lock_guard lock(mutex);
                        items.push_back({true, std::move(record), false});
                    },
                .onEncodedChunk =
                    [this](VideoEncoder::EncodedChunk chunk) {
                        std::lock_guard lock(mutex);
                        items.push_back({false, std::move(chunk.data), chunk.isKeyframe});
                    }};
    }
    // The access units alone, in order, as the test decoder takes them after the record.
    std::vector<Bytes> units() {
        std::vector<Bytes> out;
        for (auto& item : items)
            if (!item.config)
                out.push_back(item.data);
        return out;
    }
    // The first record handed out, or empty bytes if none was sent; tests that look for a second
    // record scan items themselves.
    Bytes record() {
        for (auto& item : items)
            if (item.config)
                return item.data;
        return {};
    }
};

// Feeds solid-colour pictures through the real converter.
struct Painter {
    Painter(int width, int height) : width(width), height(height), converter(width, height) {}
    std::shared_ptr<AVFrame> picture(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        // Four bytes per pixel in blue, green, red order with the fourth left at zero, plus
        // kCapturedImageSlack bytes past the last row.
        const auto bytes = static_cast<std::size_t>(width) * height * 4;
        pixels.assign(bytes + kCapturedImageSlack, 0);
        for (std::size_t i = 0; i < bytes; i += 4) {
            pixels[i] = b;
            pixels[i + 1] = g;
            pixels[i + 2] = r;
        }
        // The row stride is width × 4 bytes; the pixel buffer is overwritten by the next call.
        return converter.convert(CapturedImage{pixels.data(), width, height, width * 4, 0});
    }
    // A picture no encoder can make small: every pixel its own grey.
    std::shared_ptr<AVFrame> noise(std::uint32_t seed) {
        const auto bytes = static_cast<std::size_t>(width) * height * 4;
        pixels.assign(bytes + kCapturedImageSlack, 0);
        for (std::size_t i = 0; i < bytes; i += 4) {
            // A linear congruential step; its top byte becomes the grey, so neighbouring pixels
            // share no pattern.
            seed = seed * 1664525u + 1013904223u;
            pixels[i] = pixels[i + 1] = pixels[i + 2] = static_cast<std::uint8_t>(seed >> 24);
        }
        return converter.convert(CapturedImage{pixels.data(), width, height, width * 4, 0});
    }
    int width, height;
    FrameConverter converter;
    std::vector<std::uint8_t> pixels;
};

// Parameterised over H.264 and HEVC by the instantiation below.
class RealEncoder : public ::testing::TestWithParam<VideoCodec> {};

TEST_P(RealEncoder, FirstFrameSendsRecordThenAKeyFrameThatDecodesToThePicture) {
    const bool hevc = GetParam() == VideoCodec::hevc;
    Output out;
    // codec() is checked because an HEVC session that cannot be created falls back to H.264, as
    // the fallback test shows.
    VideoEncoder encoder(320, 240, GetParam(), 30, 0.5, out.callbacks());
    ASSERT_EQ(encoder.codec(), GetParam());
    Painter painter(320, 240);
    // Two equal pictures 33 ms apart: the first must yield a record and then a key frame, the
    // second a non-key unit and no new record.
    encoder.encode(painter.picture(250, 20, 20).get(), 1'000'000);
    encoder.encode(painter.picture(250, 20, 20).get(), 1'033'000);

    ASSERT_GE(out.items.size(), 3u);
    EXPECT_TRUE(out.items[0].config);
    EXPECT_FALSE(out.items[1].config);
    EXPECT_TRUE(out.items[1].key);
    EXPECT_FALSE(out.items[2].config) << "an unchanged record is not sent again";
    EXPECT_FALSE(out.items[2].key);

    const auto record = out.record();
    ASSERT_GT(record.size(), 23u);
    // Byte 0 is the configuration version, 1 in both avcC and hvcC; the length size is in the low
    // two bits of byte 21 of hvcC and byte 4 of avcC, where 3 means four bytes.
    EXPECT_EQ(record[0], 1);
    if (hevc)
        EXPECT_EQ(record[21] & 3, 3) << "4-byte lengths";
    else
        EXPECT_EQ(record[4], 0xFF) << "4-byte lengths";

    const auto picture = test::decodeFirstPicture(hevc, record, out.units());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320);
    EXPECT_EQ(picture->height, 240);
    // A tolerance of 12 leaves room for the RGB-to-YUV round trip and lossy coding.
    EXPECT_NEAR(picture->red, 250, 12);
    EXPECT_NEAR(picture->green, 20, 12);
    EXPECT_NEAR(picture->blue, 20, 12);
}

TEST_P(RealEncoder, KeyFramesComeOnRequestAndAfterTenSeconds) {
    Output out;
    VideoEncoder encoder(160, 120, GetParam(), 30, 0.5, out.callbacks());
    Painter painter(160, 120);
    auto frame = painter.picture(10, 200, 10);
    std::uint64_t pts = 5'000'000;
    // Advances pts by step, encodes the same picture and returns the key flag of the first access
    // unit this call produced, skipping any record; a call that produces no unit fails the test.
    const auto encodeOne = [&](std::uint64_t step) {
        pts += step;
        const auto before = out.items.size();
        encoder.encode(frame.get(), pts);
        for (auto i = before; i < out.items.size(); ++i)
            if (!out.items[i].config)
                return out.items[i].key;
        ADD_FAILURE() << "no access unit";
        return false;
    };
    // Traced from pts 5,000,000: the first frame is key and +33 ms is not. The forced one at
    // 5,066,000 is key and clears the flag. 14,099,000 is 9.033 s after that key and is not one;
    // 15,099,000 reaches 10.033 s and is.
    EXPECT_TRUE(encodeOne(0));
    EXPECT_FALSE(encodeOne(33'000));
    encoder.forceNextKeyframe = true;
    EXPECT_TRUE(encodeOne(33'000));
    EXPECT_FALSE(encoder.forceNextKeyframe);
    EXPECT_FALSE(encodeOne(33'000));
    EXPECT_FALSE(encodeOne(9'000'000));
    EXPECT_TRUE(encodeOne(1'000'000)) << "10 s after the last key frame";

    std::size_t records = 0;
    for (auto& item : out.items)
        records += item.config ? 1 : 0;
    EXPECT_EQ(records, 1u) << "a requested key frame does not resend the record";
}

TEST_P(RealEncoder, NewRateKeepsEncodingAndSendsARecordOnlyWhenItChanged) {
    Output out;
    VideoEncoder encoder(160, 120, GetParam(), 30, 0.5, out.callbacks());
    Painter painter(160, 120);
    encoder.encode(painter.picture(1, 2, 3).get(), 1000);
    encoder.applyRateControl(30, 0.5); // unchanged: nothing to apply
    encoder.encode(painter.picture(1, 2, 3).get(), 20'000);
    // A doubled frame rate and higher quality must still give one unit per picture; HEVC may send
    // one new, different record, H.264 must not.
    encoder.applyRateControl(60, 1.0);
    encoder.encode(painter.picture(200, 2, 3).get(), 40'000);
    EXPECT_EQ(out.units().size(), 3u);
    std::vector<Bytes> records;
    for (auto& item : out.items)
        if (item.config)
            records.push_back(item.data);
    ASSERT_GE(records.size(), 1u);
    ASSERT_LE(records.size(), 2u);
    if (records.size() == 2) {
        EXPECT_NE(records[0], records[1]) << "an equal record is never sent twice";
    }
    if (GetParam() == VideoCodec::h264) {
        EXPECT_EQ(records.size(), 1u) << "H.264 takes the new rate without new parameter sets";
    }
}

// The link's cap holds the stream under it however detailed the picture; lifted, the client's
// rate returns.
TEST_P(RealEncoder, ALinkCapHoldsTheRateUnderItUntilLifted) {
    Output out;
    VideoEncoder encoder(320, 240, GetParam(), 30, 1.0, out.callbacks());
    Painter painter(320, 240);
    std::uint64_t pts = 1'000'000;
    // Encodes `frames` noise pictures 33,333 µs apart, each seeded from its own pts so no two
    // match, and sums only the access-unit bytes.
    const auto bytesOf = [&](int frames) {
        const auto before = out.items.size();
        for (int i = 0; i < frames; ++i) {
            pts += 33'333;
            encoder.encode(painter.noise(static_cast<std::uint32_t>(pts)).get(), pts);
        }
        std::size_t total = 0;
        for (auto i = before; i < out.items.size(); ++i)
            total += out.items[i].config ? 0 : out.items[i].data.size();
        return total;
    };
    const auto open = bytesOf(30); // a second at the client's 2 Mbit/s floor
    // Set between batches, so each batch of 30 pictures runs wholly under one setting.
    encoder.setLinkCap(200'000);
    const auto capped = bytesOf(30);
    encoder.setLinkCap(0);
    pts += VideoEncoder::kHevcRecapMicros; // HEVC takes a new rate at most so often
    const auto lifted = bytesOf(30);
    // The capped second must be under a third of the open one, and the lifted one over three times
    // the capped one.
    EXPECT_LT(capped * 3, open) << "open " << open << " bytes, capped " << capped;
    EXPECT_GT(lifted, capped * 3) << "lifted " << lifted << " bytes, capped " << capped;
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealEncoder, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) {
                             // Names the instances h264 and hevc in test output.
                             return info.param == VideoCodec::hevc ? "hevc" : "h264";
                         });

Bytes fromHex(std::string_view hex) {
    // Reads pairs of hex digits; a trailing odd digit is ignored.
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The H.264 parameter sets are byte for byte those libavcodec's libx264 encoder made with the
// same settings (ultrafast, zerolatency, the stream's rate and VBV, global headers): the client
// sees the same profile (constrained baseline), level and size as before.
TEST(VideoEncoderH264, ParameterSetsAreThoseOfTheSameSettingsAsBefore) {
    // annexB holds start-code-prefixed SPS and PPS. The record must equal the one built from them.
    // Its profile, constraint and level bytes are also checked one by one, so a mismatch names the
    // field.
    struct Case {
        int width, height;
        std::int64_t fps;
        double quality;
        std::string_view annexB; // SPS then PPS
        std::uint8_t level;
    } cases[] = {
        {1920, 1080, 60, 0.5,
         "000000016742c02ada01e0089f9610000003001000000788f1832a0000000168ce3c80", 42},
        {320, 240, 30, 0.5, "000000016742c015da0507e840000003004000000f23c58ba80000000168ce3c80",
         21},
        {1280, 720, 30, 1.0, "000000016742c01fda014016e840000003004000000f23c60ca80000000168ce3c80",
         31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Output out;
        VideoEncoder encoder(c.width, c.height, VideoCodec::h264, c.fps, c.quality,
                             out.callbacks());
        Painter painter(c.width, c.height);
        // One picture is enough, since the record comes before the first key frame.
        encoder.encode(painter.picture(30, 200, 90).get(), 1'000'000);
        const auto record = out.record();
        EXPECT_EQ(record, avcDecoderConfigurationRecord(fromHex(c.annexB)));
        ASSERT_GT(record.size(), 4u);
        EXPECT_EQ(record[1], 66) << "baseline profile";
        EXPECT_EQ(record[2], 0xC0) << "constrained";
        EXPECT_EQ(record[3], c.level);
        const auto picture = test::decodeFirstPicture(false, record, out.units());
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, c.width);
        EXPECT_EQ(picture->height, c.height);
        EXPECT_NEAR(picture->green, 200, 12);
    }
}

TEST(VideoEncoderFallback, TwoByTwoHevcFallsBackToH264WithAnAvcRecord) {
    test::LogCapture log;
    Output out;
    // A 2×2 HEVC session cannot be created: construction logs it once, with the reason in
    // parentheses, and switches to H.264 instead of throwing.
    VideoEncoder encoder(2, 2, VideoCodec::hevc, 30, 0.5, out.callbacks());
    EXPECT_EQ(encoder.codec(), VideoCodec::h264);
    ASSERT_EQ(log.matching("HEVC session create failed (").size(), 1u);
    EXPECT_NE(log.matching("; falling back to H.264")[0].message.find("("), std::string::npos);

    Painter painter(2, 2);
    encoder.encode(painter.picture(0, 0, 255).get(), 1);
    const auto record = out.record();
    ASSERT_FALSE(record.empty());
    // 0xFF at byte 4 is the avcC form, so the record follows the codec actually in use.
    EXPECT_EQ(record[4], 0xFF);
    const auto picture = test::decodeFirstPicture(false, record, out.units());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 2);
    EXPECT_EQ(picture->height, 2);
}

TEST(VideoEncoderFailure, AnImpossibleSizeThrowsTheEncodersError) {
    try {
        // A 0×0 size fails at avcodec_open2 and the constructor throws EncoderError with that text
        // instead of falling back; empty callbacks suffice since nothing is encoded.
        VideoEncoder encoder(0, 0, VideoCodec::h264, 30, 0.5, {});
        FAIL() << "opened";
    } catch (const EncoderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("avcodec_open2 failed (", 0), 0u) << e.what();
    }
}

// A screen of text: a textured background into which characters (8 × 16 cells) are typed, the
// changed rows told to the converter as a capture with damage reports tells them.
struct TextScreen {
    // The background changes from pixel to pixel and its blue alternates per 8×16 cell, so a
    // missing glyph or a stale band differs from its surroundings.
    TextScreen(int width, int height) : width(width), height(height), converter(width, height) {
        pixels.assign(static_cast<std::size_t>(width) * height * 4 + kCapturedImageSlack, 0);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                paint(x, y, static_cast<std::uint8_t>(40 + (x * 3 + y * 5) % 90),
                      static_cast<std::uint8_t>(60 + (y % 16) * 4),
                      static_cast<std::uint8_t>(100 + ((x / 8 + y / 16) % 2) * 60));
    }
    void paint(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
    }
    // A glyph of its own per `seed` in the cell whose top left is (x, y); the changed picture.
    std::shared_ptr<AVFrame> type(int x, int y, std::uint32_t seed) {
        // Each of the 128 cell pixels takes ink or paper from bit 28 of the generator, so
        // different seeds give different glyphs.
        for (int row = y; row < y + 16; ++row)
            for (int column = x; column < x + 8; ++column) {
                seed = seed * 1664525u + 1013904223u;
                const bool ink = (seed >> 28) & 1;
                paint(column, row, ink ? 250 : 10, ink ? 250 : 10, ink ? 240 : 20);
            }
        auto image = CapturedImage{pixels.data(), width, height, width * 4, 0};
        // Only this cell's 16 rows are reported changed, even when earlier calls whose pictures
        // were never encoded changed other rows.
        image.changedRows = CapturedImage::Rows{y, 16};
        return converter.convert(image);
    }
    std::shared_ptr<AVFrame> whole() {
        // No changedRows: the whole picture is given, as for a first capture.
        return converter.convert(CapturedImage{pixels.data(), width, height, width * 4, 0});
    }
    int width, height;
    FrameConverter converter;
    std::vector<std::uint8_t> pixels;
};

// Typed characters, some in pictures the encoder never sees (replaced while it was busy, as the
// pipeline does): every decoded picture is the picture encoded, so no row a skipped picture
// changed is taken for unchanged. A hint that looked only at the last picture's change leaves
// the skipped characters out: bands of 26 dB where right hints give over 50.
TEST(VideoEncoderHints, TypedCharactersAcrossSkippedPicturesDecodeToTheSource) {
    const int w = 256, h = 192;
    Output out;
    VideoEncoder encoder(w, h, VideoCodec::h264, 30, 1.0, out.callbacks());
    TextScreen screen(w, h);
    struct Step {
        int x, y;
        bool encoded;
    } steps[] = {
        {0, 0, true},     {8, 0, true},     {16, 40, false}, {24, 100, true}, {32, 100, true},
        {40, 21, false},  {48, 150, false}, {56, 176, true}, {64, 176, true}, {72, 60, false},
        {80, 60, false},  {88, 60, true},   {96, 8, true},   {0, 120, false}, {8, 120, true},
        {128, 70, false}, {136, 88, true},
    };
    // Copied before encoding, since the next band may be written into the same frame.
    std::vector<test::YuvPicture> sources;
    std::uint64_t pts = 1'000'000;
    auto encode = [&](const std::shared_ptr<AVFrame>& frame) {
        ASSERT_TRUE(frame);
        sources.push_back(test::copyYuv(*frame));
        encoder.encode(frame.get(), pts += 33'000);
    };
    encode(screen.whole());
    std::uint32_t seed = 7;
    // There are 17 steps, 10 of them encoded, plus the whole first picture: 11 sources and 11
    // decoded pictures. A skipped step such as (16, 40) must still show in the next encoded
    // picture, (24, 100), whose own hint names only rows 100 to 115.
    for (const auto& step : steps) {
        // The frame is let go of at once, as an encoder does: the next band goes into it in place.
        auto frame = screen.type(step.x, step.y, seed += 101);
        if (step.encoded)
            encode(frame);
    }
    const auto decoded = test::decodeAllPictures(false, out.record(), out.units());
    ASSERT_EQ(decoded.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // A whole-picture PSNR could hide one wrong 16-row band, so the worst band is checked as
        // well.
        EXPECT_GE(test::psnr(sources[i], decoded[i]), 40.0) << "picture " << i;
        EXPECT_GE(test::worstBandPsnr(sources[i], decoded[i]), 40.0) << "picture " << i;
    }
    // Zero copies means each frame had been released by the time the converter wrote into it
    // again.
    EXPECT_EQ(screen.converter.picturesCopied(), 0) << "no picture was held by anyone";
}

} // namespace
} // namespace zelto
