#pragma once
// One open libx264 H.264 encoder with the stream's settings: ultrafast, zero latency (no
// lookahead, no B-frames, sliced threads), a key frame at least every kMaxKeyFrameInterval
// frames, an IDR when asked, average rate with a VBV peak and buffer, parameter sets once (not
// repeated in-band). libx264 is used directly rather than through libavcodec for its
// per-macroblock hint: blocks the caller knows did not change since the last picture encoded are
// marked constant, and x264 skips them without searching them.
//
// Threads: one at a time (the stream's encoding thread).
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/base/Bytes.h"

struct x264_t;

namespace zelto {

class X264Session {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        std::int64_t fps = 30;
        int threads = 1;
        int keyFrameInterval = 600;
        std::int64_t averageBitRate = 0; // bits/s
        std::int64_t peakBitRate = 0;    // bits/s
        std::int64_t bufferBits = 0;
    };
    struct Output {
        // The access unit as clients take it: each NAL unit after its length (4 bytes, big
        // endian), as x264 writes it, so nothing is scanned or copied again.
        Bytes lengthPrefixed;
        bool isKeyframe = false;
        std::int64_t pts = 0;
    };

    // nullopt (with a logged reason) when x264 refuses the settings.
    static std::optional<X264Session> open(const Settings& settings);
    X264Session(X264Session&& other) noexcept;
    X264Session& operator=(X264Session&& other) noexcept;
    X264Session(const X264Session&) = delete;
    X264Session& operator=(const X264Session&) = delete;
    ~X264Session();

    // The SPS and PPS as Annex B (start codes), from which the decoder record is made.
    const Bytes& headers() const { return headers_; }
    int macroblockColumns() const { return (width_ + 15) / 16; }
    int macroblockRows() const { return (height_ + 15) / 16; }

    // New rates between frames.
    void setRates(std::int64_t average, std::int64_t peak, std::int64_t buffer);

    // Encodes one I420 picture (planes and strides as given; only read, during the call). `idr`
    // forces an IDR. `constantRows`, when not empty, has one entry per macroblock row: true where
    // no pixel of that row changed since the previous picture given to this call. nullopt when
    // the encode failed; an Output with no bytes when x264 made none.
    std::optional<Output> encode(const std::uint8_t* const planes[3], const int strides[3],
                                 std::int64_t pts, bool idr, const std::vector<bool>& constantRows);

private:
    X264Session() = default;
    void close();

    x264_t* encoder_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    Bytes headers_;
};

// Frees a per-macroblock hint buffer once libx264 is done with it.
void freeMacroblockHints(void* hints);

} // namespace zelto
