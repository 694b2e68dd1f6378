#include "host/media/EncodePipeline.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <string>

#include "host/base/Guarded.h"

namespace zelto {

namespace {

// A new measurement moves an estimate a quarter of the way: a few frames follow a change in load,
// one slow frame does not throw the pacing off.
std::int64_t smoothed(std::int64_t estimate, std::int64_t sample) {
    return estimate == 0 ? sample : estimate + (sample - estimate) / 4;
}

// Measurements beyond this are taken for a stall (a suspended machine, a clock of another kind)
// rather than what the next picture will cost.
constexpr std::int64_t kPlausibleMicros = 1'000'000;

} // namespace

std::int64_t EncodePipeline::nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

EncodePipeline::EncodePipeline(std::uint32_t streamID, std::unique_ptr<VideoEncoder> encoder,
                               std::shared_ptr<const std::atomic<std::int64_t>> currentEpoch)
    : encoder_(std::move(encoder)), codec_(encoder_->codec()),
      currentEpoch_(std::move(currentEpoch)), queue_("zelto.encode." + std::to_string(streamID)) {}

EncodePipeline::~EncodePipeline() = default;

void EncodePipeline::submit(std::shared_ptr<AVFrame> picture, std::uint64_t ptsMicros,
                            std::int64_t epoch) {
    bool post = false;
    std::shared_ptr<AVFrame> replaced;
    const auto lead = nowMicros() - static_cast<std::int64_t>(ptsMicros);
    {
        LockGuard lock(mutex_);
        if (lead >= 0 && lead < kPlausibleMicros)
            pacing_.lead = smoothed(pacing_.lead, lead);
        // A picture replaced unused is freed once the lock is let go.
        replaced = std::move(waiting_.picture);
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

std::chrono::microseconds EncodePipeline::captureDelay() const {
    const auto now = nowMicros();
    LockGuard lock(mutex_);
    auto pacing = pacing_;
    pacing.pictureWaiting = waiting_.picture != nullptr;
    return captureDelay(pacing, now);
}

std::chrono::microseconds EncodePipeline::captureDelay(const Pacing& pacing,
                                                       std::int64_t nowMicros) {
    // When the encode running now ends (an overrunning one any moment), then the picture waiting
    // for it, if any.
    std::int64_t freeAt = nowMicros;
    if (pacing.encodingSince != 0)
        freeAt = std::max(nowMicros, pacing.encodingSince + pacing.encode);
    if (pacing.pictureWaiting)
        freeAt += pacing.encode;
    const auto delay = freeAt - pacing.lead - nowMicros;
    return std::chrono::microseconds{std::clamp<std::int64_t>(delay, 0, kPlausibleMicros)};
}

void EncodePipeline::applyRateControl(std::int64_t fps, double quality) {
    queue_.async([weak = weak_from_this(), fps, quality] {
        if (auto self = weak.lock())
            self->encoder_->applyRateControl(fps, quality);
    });
}

void EncodePipeline::applyLinkCap(std::int64_t bitsPerSecond) {
    queue_.async([weak = weak_from_this(), bitsPerSecond] {
        if (auto self = weak.lock())
            self->encoder_->setLinkCap(bitsPerSecond);
    });
}

void EncodePipeline::encodeWaiting() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    Waiting next;
    const auto start = nowMicros();
    {
        LockGuard lock(mutex_);
        next = std::move(waiting_);
        waiting_ = Waiting{};
        scheduled_ = false;
        if (next.picture)
            pacing_.encodingSince = start;
    }
    if (!next.picture)
        return;
    if (next.epoch == currentEpoch_->load())
        encoder_->encode(next.picture.get(), next.ptsMicros);
    const auto took = nowMicros() - start;
    LockGuard lock(mutex_);
    pacing_.encodingSince = 0;
    if (took < kPlausibleMicros)
        pacing_.encode = smoothed(pacing_.encode, took);
}

} // namespace zelto
