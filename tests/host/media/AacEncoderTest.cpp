// The AAC encoder on its own: how the recorded blocks are cut must not change the packets, and each
// input channel must reach the channel the client plays it on.
#include "host/media/AacEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/AacProbe.h"

namespace zelto {
namespace {

// `frames` frames of `format`: 440 Hz on the first channel and 1 kHz on the second.
PcmBuffer twoTones(PcmFormat format, std::size_t frames) {
    PcmBuffer b{format, std::vector<float>(frames * format.channels)};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / format.sampleRate;
        for (std::uint32_t c = 0; c < format.channels; ++c) {
            const double hz = c == 0 ? 440 : 1000;
            b.samples[i * format.channels + c] =
                static_cast<float>(0.4 * std::sin(2 * M_PI * hz * t));
        }
    }
    return b;
}

// Feeds `sound` in blocks of the given sizes, round and round, and returns every packet.
std::vector<Bytes> encodeInBlocks(const PcmBuffer& sound, const std::vector<std::size_t>& sizes) {
    AacEncoder encoder(sound.format);
    std::vector<Bytes> packets;
    const std::size_t channels = sound.format.channels;
    for (std::size_t at = 0, i = 0; at < sound.frames(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], sound.frames() - at);
        PcmBuffer block{
            sound.format,
            std::vector<float>(sound.samples.begin() + static_cast<long>(at * channels),
                               sound.samples.begin() + static_cast<long>((at + n) * channels))};
        for (auto& p : encoder.encode(block))
            packets.push_back(std::move(p));
        at += n;
    }
    return packets;
}

TEST(AacEncoderTest, HowTheBlocksAreCutDoesNotChangeThePackets) {
    const std::vector<PcmFormat> formats = {{48000, 2}, {44100, 2}};
    for (const auto& format : formats) {
        SCOPED_TRACE(format.sampleRate);
        const PcmBuffer sound = twoTones(format, 20 * 1024 + 300);
        const auto whole = encodeInBlocks(sound, {1024});
        ASSERT_GE(whole.size(), 15u);
        // Parts of a packet, several packets at once, a single frame, and everything in one block.
        const std::vector<std::vector<std::size_t>> cuts = {
            {333, 1500, 1, 4096, 7}, {1023}, {1025}, {sound.frames()}};
        for (const auto& cut : cuts) {
            SCOPED_TRACE(cut.front());
            EXPECT_EQ(encodeInBlocks(sound, cut), whole);
        }
    }
}

TEST(AacEncoderTest, EachChannelIsHeardWhereItWasRecorded) {
    struct Case {
        PcmFormat format;
        double firstChannelHz; // what the client's first channel plays
    } cases[] = {
        {{48000, 2}, 440}, // the capture's own format, taken apart without the resampler
        {{44100, 2}, 440}, // through the resampler
        {{44100, 1}, 440}, // one channel heard on both
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format.sampleRate * 10 + c.format.channels);
        AacEncoder encoder(c.format);
        auto packets = encoder.encode(twoTones(c.format, 24 * 1024));
        ASSERT_GE(packets.size(), 20u);
        test::AacProbe probe(encoder.decoderConfig());
        std::vector<float> heard;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            auto samples = probe.decode(packets[i]);
            if (i >= 4) // past the encoder's start-up
                heard.insert(heard.end(), samples.begin(), samples.end());
        }
        EXPECT_EQ(probe.channels(), 2);
        EXPECT_GT(test::AacProbe::rms(heard), 0.1);
        EXPECT_NEAR(test::AacProbe::dominantFrequency(heard, probe.sampleRate()), c.firstChannelHz,
                    5);
    }
}

} // namespace
} // namespace zelto
