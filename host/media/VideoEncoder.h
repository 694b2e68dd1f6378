#pragma once
// One real-time video encoder of one stream: libx265 through libavcodec for HEVC (falling back
// once to H.264 when HEVC cannot open, e.g. below one coding block) and libx264 itself for H.264
// (see X264Session), both ultrafast with zero latency, no B-frames, a key frame at least every 600
// frames and every 10 s, and an IDR on demand. H.264 is told which rows of macroblocks did not
// change since the picture it encoded last (from the pictures' PictureChanges), and skips them. It
// hands out the decoder configuration record ("avcC" or "hvcC") whenever it differs from the last
// one handed out, always before the access unit that first needs it, and each access unit with
// 4-byte NAL lengths.
//
// Threads: construct anywhere; `encode` and `applyRateControl` from one thread at a time (the
// stream's encoding thread). The callbacks it is made with run on that thread.
// `forceNextKeyframe` is atomic.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/base/Guarded.h"
#include "host/media/X264Session.h"
#include "kit/base/Bytes.h"
#include "kit/models/Streams.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zelto {

class VideoEncoder {
public:
    struct EncodedChunk {
        Bytes data;
        bool isKeyframe = false;
        std::uint64_t ptsMicros = 0;
    };

    // Average bit rate (bits/s) and the ceiling over any 1.0 s window, in bytes.
    struct RateControl {
        std::int64_t averageBitRate = 0;
        std::int64_t dataRateLimitBytes = 0;
        double dataRateLimitSeconds = 1.0;
        friend bool operator==(const RateControl&, const RateControl&) = default;
    };
    static RateControl rateControl(double fps, double quality, std::int64_t width,
                                   std::int64_t height);

    static constexpr int kMaxKeyFrameInterval = 600;
    static constexpr std::uint64_t kMaxKeyFrameIntervalMicros = 10'000'000;

    // Where the encoder's output goes: each new decoder configuration record, then each access
    // unit. Either may be empty.
    struct Callbacks {
        std::function<void(Bytes record)> onCodecConfig = nullptr;
        std::function<void(EncodedChunk chunk)> onEncodedChunk = nullptr;
    };

    // Opens the encoder for a width × height YUV 4:2:0 picture. Throws EncoderError when no
    // encoder opens.
    VideoEncoder(int width, int height, VideoCodec codec, std::int64_t fps, double quality,
                 Callbacks callbacks);
    ~VideoEncoder();

    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // The codec in use: h264 after a fallback.
    VideoCodec codec() const { return codec_; }

    // Encodes one YUV420P picture of the encoder's size taken at `ptsMicros`, reading it only
    // (several encoders may share one). Per-frame failures are dropped silently.
    void encode(AVFrame* picture, std::uint64_t ptsMicros);
    // New frame rate and quality for the following frames.
    void applyRateControl(std::int64_t fps, double quality);
    // Caps the bit rate at what the link carries (bits/s; 0 lifts the cap) from the next frame
    // on: the average and the peak rate at the cap, with a buffer of a tenth of a second's bits,
    // so no frame takes the link longer than that. Never raises the rate above the client's.
    // HEVC reopens for a new rate (a key frame): at most once every kHevcRecapMicros.
    void setLinkCap(std::int64_t bitsPerSecond);
    static constexpr std::uint64_t kHevcRecapMicros = 2'000'000;

    std::atomic<bool> forceNextKeyframe{false};

private:
    // Opens `codec_`'s encoder with the stored rate; returns the libavcodec status.
    int open();
    void close();
    void drain();
    // The rate the encoder runs at: the client's, under the link's cap.
    struct Rates {
        std::int64_t average = 0;
        std::int64_t peak = 0;
        std::int64_t buffer = 0;
    };
    Rates currentRates() const;
    void setRates();

    const int width_;
    const int height_;
    VideoCodec codec_;
    std::int64_t fps_;
    double quality_;
    const Callbacks callbacks_;

    // H.264: libx264 directly.
    std::optional<X264Session> x264_;
    // The picture x264 encoded last, as its converter numbered it: bands unchanged since are
    // hinted as such. Unset: the next picture is searched whole.
    struct Encoded {
        std::uint64_t source = 0;
        std::uint64_t number = 0;
    };
    std::optional<Encoded> lastEncoded_;
    void encodeH264(const AVFrame& picture, std::uint64_t ptsMicros, bool key);
    void deliver(EncodedChunk chunk);

    // HEVC: libx265 through libavcodec.
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    // The picture as this encoder hands it on: a reference to the caller's, whose own fields stay
    // untouched, since other encoders may be reading the same picture.
    AVFrame* input_ = nullptr;
    Bytes record_; // of the open context
    Mutex configLock_;
    std::optional<Bytes> lastConfigAtom_ ZELTO_GUARDED_BY(configLock_);
    std::optional<std::uint64_t> lastKeyPts_;
    std::uint64_t lastPts_ = 0;
    bool anyFrame_ = false;
    std::int64_t linkCap_ = 0;    // asked for
    std::int64_t appliedCap_ = 0; // in force
    std::optional<std::uint64_t> lastRecapPts_;
};

} // namespace zelto
