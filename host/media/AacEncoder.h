#pragma once
// Turns recorded PCM blocks of one format into AAC-LC packets of 1024 frames at 48 kHz stereo,
// 160 kbit/s, with libavcodec's own `aac` encoder. Blocks of any size and of any rate or channel
// count go in (they are resampled and remixed as needed); whole packets come out, and samples that
// do not yet fill a packet wait for the next block.
//
// Threads: none of its own; one instance is used by one queue at a time.
#include <memory>
#include <vector>

#include "host/media/MediaError.h"
#include "host/platform/AudioCapture.h"
#include "kit/base/Bytes.h"

namespace zelto {

class AacEncoder {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBitRate = 160000;
    static constexpr int kFramesPerPacket = 1024;

    // Throws EncoderError when the encoder or the conversion from `input` cannot be built.
    explicit AacEncoder(PcmFormat input);
    ~AacEncoder();

    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    const PcmFormat& input() const { return input_; }
    // What the packets are, as the opened codec has it (not as asked for): what the client is
    // told must be what it will decode.
    int sampleRate() const;
    int channels() const;
    // The decoder configuration libavcodec wrote for the opened codec: the MPEG-4
    // AudioSpecificConfig, its first two bytes the object type, rate index and channels.
    Bytes decoderConfig() const;

    // Feeds one block of the input format and returns the packets completed by it, in order (often
    // none or one). Throws EncoderError when libavcodec refuses the data.
    std::vector<Bytes> encode(const PcmBuffer& block);

private:
    struct Codec;

    PcmFormat input_;
    std::unique_ptr<Codec> codec_;
};

} // namespace zelto
