#include "host/media/EncodePipeline.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <string>

namespace zelto {

EncodePipeline::EncodePipeline(std::uint32_t streamID, std::unique_ptr<VideoEncoder> encoder,
                               std::shared_ptr<const std::atomic<std::int64_t>> currentEpoch)
    : encoder_(std::move(encoder)), codec_(encoder_->codec()),
      currentEpoch_(std::move(currentEpoch)), queue_("zelto.encode." + std::to_string(streamID)) {}

EncodePipeline::~EncodePipeline() = default;

void EncodePipeline::submit(std::shared_ptr<AVFrame> picture, std::uint64_t ptsMicros,
                            std::int64_t epoch) {
    bool post = false;
    std::shared_ptr<AVFrame> replaced;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.picture) {
            replaced = std::move(waiting_.picture);
            skipped_.fetch_add(1);
        }
        waiting_ = Waiting{std::move(picture), ptsMicros, epoch};
        if (!scheduled_) {
            scheduled_ = true;
            post = true;
        }
    }
    if (post)
        queue_.async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->encodeWaiting();
        });
}

void EncodePipeline::applyRateControl(std::int64_t fps, double quality) {
    queue_.async([weak = weak_from_this(), fps, quality] {
        if (auto self = weak.lock())
            self->encoder_->applyRateControl(fps, quality);
    });
}

void EncodePipeline::encodeWaiting() {
    Waiting next;
    {
        std::lock_guard lock(mutex_);
        next = std::move(waiting_);
        waiting_ = Waiting{};
        scheduled_ = false;
    }
    if (!next.picture || next.epoch != currentEpoch_->load())
        return;
    encoder_->encode(next.picture.get(), next.ptsMicros);
}

} // namespace zelto
