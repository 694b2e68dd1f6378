#pragma once
// The encoding half of one capture: a thread of its own that encodes converted pictures with the
// stream's VideoEncoder while the session's queue captures and converts the next one. It holds at
// most one picture waiting: when the encoder falls behind, a newer picture replaces the waiting
// one (the newest frame wins, nothing queues up). A picture from an earlier capture (an older
// epoch than the session's current one) is dropped before it reaches the encoder.
//
// Threads: every call returns at once; encoding and the encoder's callbacks run on the pipeline's
// queue ("zelto.encode.<stream id>"). Destroying the pipeline waits for a running encode.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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

    void submit(std::shared_ptr<AVFrame> picture, std::uint64_t ptsMicros, std::int64_t epoch);
    void applyRateControl(std::int64_t fps, double quality);
    void requestKeyframe() { encoder_->forceNextKeyframe = true; }

    // Pictures replaced while waiting (for measurements).
    std::uint64_t skippedFrames() const { return skipped_.load(); }

private:
    struct Waiting {
        std::shared_ptr<AVFrame> picture;
        std::uint64_t ptsMicros = 0;
        std::int64_t epoch = 0;
    };
    void encodeWaiting();

    const std::unique_ptr<VideoEncoder> encoder_;
    const VideoCodec codec_;
    const std::shared_ptr<const std::atomic<std::int64_t>> currentEpoch_;
    std::mutex mutex_;
    Waiting waiting_;        // guarded by mutex_
    bool scheduled_ = false; // guarded by mutex_
    std::atomic<std::uint64_t> skipped_{0};
    // Declared last: destroyed first, so no encode runs while the members above go away.
    SerialQueue queue_;
};

} // namespace zelto
