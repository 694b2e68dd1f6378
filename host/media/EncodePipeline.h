#pragma once
// The encoding half of one capture: a thread of its own that encodes converted pictures with the
// stream's VideoEncoder while the session's queue captures and converts the next one. It holds at
// most one picture waiting: when the encoder falls behind, a newer picture replaces the waiting
// one (the newest frame wins, nothing queues up). A picture from an earlier capture (an older
// epoch than the session's current one) is dropped before it reaches the encoder.
//
// It also tells the capture when to take the next picture (`captureDelay`): a picture taken while
// the encoder is busy would only wait, growing older, or be replaced unused after its conversion
// had taken time from the encoder. So the capture is put off until the encoder is about to be
// free, less the time a capture and conversion take (both learnt from the pictures submitted:
// a picture's timestamp is its capture time on the monotonic clock). A picture then reaches the
// client a capture, a conversion and an encode after it was taken, while the encoder stays busy.
//
// Threads: every call returns at once; encoding and the encoder's callbacks run on the pipeline's
// queue ("zelto.encode.<stream id>"). Destroying the pipeline waits for a running encode.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/media/VideoEncoder.h"

struct AVFrame;

namespace zelto {

class EncodePipeline : public std::enable_shared_from_this<EncodePipeline> {
public:
    EncodePipeline(std::uint32_t streamID, std::unique_ptr<VideoEncoder> encoder,
                   std::shared_ptr<const std::atomic<std::int64_t>> currentEpoch);
    ~EncodePipeline();

    VideoCodec codec() const { return codec_; }

    // `ptsMicros` is the picture's capture time on the monotonic clock, in microseconds.
    void submit(std::shared_ptr<AVFrame> picture, std::uint64_t ptsMicros, std::int64_t epoch);
    // Any thread. How long to wait before capturing the next picture so that it is converted as
    // the encoder frees up; zero when the encoder is (about to be) idle.
    std::chrono::microseconds captureDelay() const;

    // What the delay is worked out from (times and durations in monotonic microseconds).
    struct Pacing {
        std::int64_t encodingSince = 0; // start of the encode running now; 0: none runs
        bool pictureWaiting = false;    // a picture waits for the encoder
        std::int64_t lead = 0;          // capture to submission, smoothed
        std::int64_t encode = 0;        // one encode, smoothed
    };
    static std::chrono::microseconds captureDelay(const Pacing& pacing, std::int64_t nowMicros);
    void applyRateControl(std::int64_t fps, double quality);
    void requestKeyframe() { encoder_->forceNextKeyframe = true; }
    // The encoder's bit-rate cap for the link (bits/s; 0: none), from the next picture on.
    void applyLinkCap(std::int64_t bitsPerSecond);

private:
    struct Waiting {
        std::shared_ptr<AVFrame> picture;
        std::uint64_t ptsMicros = 0;
        std::int64_t epoch = 0;
    };
    void encodeWaiting();
    static std::int64_t nowMicros();

    const std::unique_ptr<VideoEncoder> encoder_;
    const VideoCodec codec_;
    const std::shared_ptr<const std::atomic<std::int64_t>> currentEpoch_;
    mutable Mutex mutex_;
    Waiting waiting_ ZELTO_GUARDED_BY(mutex_);
    bool scheduled_ ZELTO_GUARDED_BY(mutex_) = false;
    Pacing pacing_ ZELTO_GUARDED_BY(mutex_); // (pictureWaiting is read from waiting_)
    // Declared last: destroyed first, so no encode runs while the members above go away.
    SerialQueue queue_;
};

} // namespace zelto
