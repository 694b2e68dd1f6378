#include "host/media/FrameConverter.h"

#include "host/media/PictureChanges.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace zelto {

// Frames handed out and not yet returned keep the pool alive; frames returned after the
// converter is gone are freed.
struct FrameConverter::Pool {
    std::mutex mutex;
    std::vector<AVFrame*> free;
    ~Pool() {
        for (AVFrame* f : free)
            av_frame_free(&f);
    }
};

FrameConverter::FrameConverter(int width, int height)
    : width_(width), height_(height), source_(av_frame_alloc()), pool_(std::make_shared<Pool>()),
      changesSource_(PictureChanges::newSource()),
      bandChangedAt_(static_cast<std::size_t>(std::max(0, (height + PictureChanges::kBandRows - 1) /
                                                              PictureChanges::kBandRows)),
                     0) {}

FrameConverter::~FrameConverter() {
    if (sws_)
        sws_freeContext(sws_);
    for (auto& [height, band] : bands_)
        sws_freeContext(band);
    av_frame_free(&source_);
}

std::shared_ptr<AVFrame> FrameConverter::acquire() {
    AVFrame* frame = nullptr;
    {
        std::lock_guard lock(pool_->mutex);
        if (!pool_->free.empty()) {
            frame = pool_->free.back();
            pool_->free.pop_back();
        }
    }
    if (!frame) {
        frame = av_frame_alloc();
        if (!frame)
            return nullptr;
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width_;
        frame->height = height_;
        if (av_frame_get_buffer(frame, 0) < 0) {
            av_frame_free(&frame);
            return nullptr;
        }
    }
    std::weak_ptr<Pool> pool = pool_;
    return std::shared_ptr<AVFrame>(frame, [pool](AVFrame* f) {
        if (auto alive = pool.lock()) {
            std::lock_guard lock(alive->mutex);
            if (alive->free.size() < 4) {
                alive->free.push_back(f);
                return;
            }
        }
        av_frame_free(&f);
    });
}

namespace {

// Bands start and end on multiples of this many rows (even, for the halved chroma rows).
constexpr int kBandRows = 16;
// Bands of more than 1/kBandShare of the picture are converted whole.
constexpr int kBandShare = 4;

void copyPlanes(const AVFrame& from, AVFrame& to) {
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? from.height : (from.height + 1) / 2;
        const int bytes = plane == 0 ? from.width : (from.width + 1) / 2;
        if (from.linesize[plane] == to.linesize[plane]) {
            std::memcpy(to.data[plane], from.data[plane],
                        static_cast<std::size_t>(from.linesize[plane]) *
                            static_cast<std::size_t>(rows));
            continue;
        }
        for (int y = 0; y < rows; ++y)
            std::memcpy(to.data[plane] + static_cast<std::ptrdiff_t>(y) * to.linesize[plane],
                        from.data[plane] + static_cast<std::ptrdiff_t>(y) * from.linesize[plane],
                        static_cast<std::size_t>(bytes));
    }
}

} // namespace

std::shared_ptr<AVFrame> FrameConverter::convertRows(const CapturedImage& image, int first,
                                                     int count) {
    const int top = std::max(0, first / kBandRows * kBandRows);
    const int bottom = std::min(height_, (first + count + kBandRows - 1) / kBandRows * kBandRows);
    // The kept picture is written in place once only this converter holds it: whoever held it
    // (an encoder, a watcher) has let it go, after its last read. Their reads happen before
    // their release of it; the fence orders this thread's writes after that release.
    std::shared_ptr<AVFrame> frame;
    if (kept_.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        frame = kept_;
    } else {
        frame = acquire();
        if (!frame)
            return nullptr;
        copyPlanes(*kept_, *frame);
        ++picturesCopied_;
    }
    if (top >= bottom) {
        markChanged(*frame, 0, 0);
        return frame;
    }
    const int rows = bottom - top;
    // A few heights recur (a cursor, a line of text); the rest are not worth keeping.
    if (bands_.size() >= 8 && !bands_.contains(rows)) {
        for (auto& [height, context] : bands_)
            sws_freeContext(context);
        bands_.clear();
    }
    SwsContext*& band = bands_[rows];
    if (!band) {
        band = sws_getContext(width_, rows, AV_PIX_FMT_BGR0, width_, rows, AV_PIX_FMT_YUV420P,
                              SWS_POINT, nullptr, nullptr, nullptr);
        if (!band) {
            bands_.erase(rows);
            return nullptr;
        }
    }
    const std::uint8_t* source[4] = {image.pixels + static_cast<std::ptrdiff_t>(top) * image.stride,
                                     nullptr, nullptr, nullptr};
    const int sourceStride[4] = {image.stride, 0, 0, 0};
    std::uint8_t* target[4] = {
        frame->data[0] + static_cast<std::ptrdiff_t>(top) * frame->linesize[0],
        frame->data[1] + static_cast<std::ptrdiff_t>(top / 2) * frame->linesize[1],
        frame->data[2] + static_cast<std::ptrdiff_t>(top / 2) * frame->linesize[2], nullptr};
    const int targetStride[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], 0};
    if (sws_scale(band, source, sourceStride, 0, rows, target, targetStride) != rows)
        return nullptr;
    rowsConverted_ += rows;
    markChanged(*frame, top, bottom);
    return frame;
}

void FrameConverter::markChanged(AVFrame& frame, int top, int bottom) {
    ++pictures_;
    const int band = PictureChanges::kBandRows;
    for (int row = top / band; row * band < bottom && row < static_cast<int>(bandChangedAt_.size());
         ++row)
        bandChangedAt_[static_cast<std::size_t>(row)] = pictures_;
    attachChanges(frame, PictureChanges{changesSource_, pictures_, bandChangedAt_});
}

std::shared_ptr<AVFrame> FrameConverter::convert(const CapturedImage& image) {
    // Only the changed rows, when the picture says which and maps row for row onto the kept one,
    // and they are a small part of it: a large band costs more converted on one thread after a
    // copy of the kept picture than the whole picture converted on several.
    if (image.changedRows && kept_ && image.width == width_ && image.height == height_ &&
        image.width == srcWidth_ && image.height == srcHeight_ &&
        image.changedRows->count * kBandShare < image.height) {
        auto frame = convertRows(image, image.changedRows->first, image.changedRows->count);
        kept_ = frame;
        return frame;
    }
    kept_.reset();
    if (!sws_ || image.width != srcWidth_ || image.height != srcHeight_) {
        if (sws_)
            sws_freeContext(sws_);
        sws_ = sws_alloc_context();
        if (!sws_)
            return nullptr;
        const bool scaled = image.width != width_ || image.height != height_;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        av_opt_set_int(sws_, "srcw", image.width, 0);
        av_opt_set_int(sws_, "srch", image.height, 0);
        av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGR0, 0);
        av_opt_set_int(sws_, "dstw", width_, 0);
        av_opt_set_int(sws_, "dsth", height_, 0);
        av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUV420P, 0);
        av_opt_set_int(sws_, "sws_flags", scaled ? SWS_BILINEAR : SWS_POINT, 0);
        av_opt_set_int(sws_, "threads", std::min(4u, cores), 0);
        if (sws_init_context(sws_, nullptr, nullptr) < 0) {
            sws_freeContext(sws_);
            sws_ = nullptr;
            return nullptr;
        }
        srcWidth_ = image.width;
        srcHeight_ = image.height;
    }
    auto frame = acquire();
    if (!frame)
        return nullptr;
    // The source frame refers to the grabbed picture in place. It must be reference-counted:
    // libswscale takes its own reference to the source, and a frame without one would be copied
    // whole (several MiB, freshly mapped) on every conversion. The buffer owns nothing; the
    // picture stays the capture's and is not touched after this call returns.
    av_frame_unref(source_);
    const auto bytes =
        static_cast<std::size_t>(image.stride) * static_cast<std::size_t>(image.height);
    source_->buf[0] = av_buffer_create(
        const_cast<std::uint8_t*>(image.pixels), bytes, [](void*, std::uint8_t*) {}, nullptr,
        AV_BUFFER_FLAG_READONLY);
    if (!source_->buf[0])
        return nullptr;
    source_->format = AV_PIX_FMT_BGR0;
    source_->width = image.width;
    source_->height = image.height;
    source_->data[0] = const_cast<std::uint8_t*>(image.pixels);
    source_->linesize[0] = image.stride;
    const int status = sws_scale_frame(sws_, frame.get(), source_);
    av_frame_unref(source_);
    if (status < 0)
        return nullptr;
    rowsConverted_ += image.height;
    markChanged(*frame, 0, height_);
    kept_ = frame;
    return frame;
}

} // namespace zelto
