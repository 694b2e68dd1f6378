#include "host/media/FrameConverter.h"

#include "host/base/Guarded.h"
#include "host/base/UsableCores.h"
#include "host/media/PictureChanges.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zelto {

// Frames handed out and not yet returned keep the pool alive; frames returned after the
// converter is gone are freed.
struct FrameConverter::Pool {
    Mutex mutex;
    std::vector<AVFrame*> free ZELTO_GUARDED_BY(mutex);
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
    av_frame_free(&source_);
}

std::shared_ptr<AVFrame> FrameConverter::acquire() {
    AVFrame* frame = nullptr;
    {
        LockGuard lock(pool_->mutex);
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
            LockGuard lock(alive->mutex);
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

// Rows [top, top + rows) of a B, G, R, X picture into the same rows of a YUV 4:2:0 frame of its
// size (BT.601, limited range, as libswscale's default; chroma the mean of each 2x2 block). `top`
// is even, so the chroma rows of the band are its own.
bool convertUnscaled(const CapturedImage& image, int top, int rows, AVFrame& frame) {
    return libyuv::ARGBToI420(
               image.pixels + static_cast<std::ptrdiff_t>(top) * image.stride, image.stride,
               frame.data[0] + static_cast<std::ptrdiff_t>(top) * frame.linesize[0],
               frame.linesize[0],
               frame.data[1] + static_cast<std::ptrdiff_t>(top / 2) * frame.linesize[1],
               frame.linesize[1],
               frame.data[2] + static_cast<std::ptrdiff_t>(top / 2) * frame.linesize[2],
               frame.linesize[2], image.width, rows) == 0;
}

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
    if (!convertUnscaled(image, top, rows, *frame))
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
    // and they are a small part of it: a large band after a copy of the kept picture costs about
    // what the whole picture does, and the whole picture is always right.
    if (image.changedRows && kept_ && image.width == width_ && image.height == height_ &&
        image.width == srcWidth_ && image.height == srcHeight_ &&
        image.changedRows->count * kBandShare < image.height) {
        auto frame = convertRows(image, image.changedRows->first, image.changedRows->count);
        kept_ = frame;
        return frame;
    }
    kept_.reset();
    srcWidth_ = image.width;
    srcHeight_ = image.height;
    if (image.width == width_ && image.height == height_) {
        auto frame = acquire();
        if (!frame || !convertUnscaled(image, 0, image.height, *frame))
            return nullptr;
        rowsConverted_ += image.height;
        markChanged(*frame, 0, height_);
        kept_ = frame;
        return frame;
    }
    if (!sws_ || image.width != swsWidth_ || image.height != swsHeight_) {
        if (sws_)
            sws_freeContext(sws_);
        sws_ = sws_alloc_context();
        if (!sws_)
            return nullptr;
        av_opt_set_int(sws_, "srcw", image.width, 0);
        av_opt_set_int(sws_, "srch", image.height, 0);
        av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGR0, 0);
        av_opt_set_int(sws_, "dstw", width_, 0);
        av_opt_set_int(sws_, "dsth", height_, 0);
        av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUV420P, 0);
        av_opt_set_int(sws_, "sws_flags", SWS_BILINEAR, 0);
        av_opt_set_int(sws_, "threads", std::min(4u, usableCores()), 0);
        if (sws_init_context(sws_, nullptr, nullptr) < 0) {
            sws_freeContext(sws_);
            sws_ = nullptr;
            return nullptr;
        }
        swsWidth_ = image.width;
        swsHeight_ = image.height;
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
