#include "host/media/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <mutex>
#include <string>

#include "host/base/Guarded.h"
#include "host/base/Log.h"
#include "host/base/UsableCores.h"
#include "host/media/ParameterSets.h"
#include "host/media/PictureChanges.h"

#if defined(__SANITIZE_ADDRESS__)
// libx265 loses some of each encoder's frame-filter buffers when the encoder closes (its own
// fault, not a caller's); the leak checker of sanitizer builds is told so instead of failing
// every program that opened an HEVC encoder.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
#endif

namespace zelto {

VideoEncoder::RateControl VideoEncoder::rateControl(double fps, double quality, std::int64_t width,
                                                    std::int64_t height) {
    const double factor = std::min(std::max(quality, 0.0), 1.0) * 0.18 + 0.02;
    // The pixel rate first, then the factor: the order decides the last bit of the product.
    const double pixelsPerSecond = fps * static_cast<double>(width) * static_cast<double>(height);
    const double raw = factor * pixelsPerSecond;
    const double clamped = std::clamp(raw, 2'000'000.0, 80'000'000.0);
    RateControl rate;
    rate.averageBitRate = static_cast<std::int64_t>(clamped);
    rate.dataRateLimitBytes = rate.averageBitRate * 3 / 16;
    return rate;
}

namespace {

// Threads one encoder may use: slices of one picture, so a few are enough to keep the latency of
// a frame low without each of them waiting on the others for most of it.
unsigned encoderThreads() {
    return std::min(4u, usableCores());
}

} // namespace

VideoEncoder::VideoEncoder(int width, int height, VideoCodec codec, std::int64_t fps,
                           double quality, Callbacks callbacks)
    : width_(width), height_(height), codec_(codec), fps_(fps), quality_(quality),
      callbacks_(std::move(callbacks)) {
    // The encoders' banners and statistics would land on the host's standard error.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    packet_ = av_packet_alloc();
    input_ = av_frame_alloc();
    int status = open();
    if (status < 0 && codec_ == VideoCodec::hevc) {
        Log::stream.error("HEVC session create failed (%d); falling back to H.264", status);
        codec_ = VideoCodec::h264;
        status = open();
    }
    if (status < 0) {
        av_packet_free(&packet_);
        av_frame_free(&input_);
        throw EncoderError("avcodec_open2 failed (" + std::to_string(status) + ")");
    }
}

VideoEncoder::~VideoEncoder() {
    close();
    av_packet_free(&packet_);
    av_frame_free(&input_);
}

int VideoEncoder::open() {
    close();
    const bool hevc = codec_ == VideoCodec::hevc;
    if (!hevc) {
        appliedCap_ = linkCap_;
        const auto applied = currentRates();
        x264_ = X264Session::open(X264Session::Settings{
            .width = width_,
            .height = height_,
            .fps = std::clamp<std::int64_t>(fps_, 1, 1000),
            .threads = static_cast<int>(encoderThreads()),
            .keyFrameInterval = kMaxKeyFrameInterval,
            .averageBitRate = applied.average,
            .peakBitRate = applied.peak,
            .bufferBits = applied.buffer,
        });
        if (!x264_)
            return AVERROR_EXTERNAL;
        try {
            record_ = avcDecoderConfigurationRecord(x264_->headers());
        } catch (const EncoderError& e) {
            Log::stream.error("encoder headers unusable: %s", e.what());
            x264_.reset();
            return AVERROR_INVALIDDATA;
        }
        lastEncoded_.reset();
        return 0;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    if (width_ <= 0 || height_ <= 0)
        return AVERROR(EINVAL);
    context_ = avcodec_alloc_context3(codec);
    if (!context_)
        return AVERROR(ENOMEM);
    const auto fps = std::clamp<std::int64_t>(fps_, 1, 1000);
    context_->width = width_;
    context_->height = height_;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = AVRational{1, 1'000'000};
    context_->framerate = AVRational{static_cast<int>(fps), 1};
    context_->gop_size = kMaxKeyFrameInterval;
    context_->max_b_frames = 0;
    appliedCap_ = linkCap_;
    setRates();
    // Parameter sets once, in extradata; key frames then carry none in-band.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // zerolatency: no lookahead, no frame reordering, and (x264) sliced threads, which split
    // each picture among the threads instead of keeping several pictures in flight: the frame
    // leaves the encoder as soon as it is encoded, sooner the more threads share it. libx265
    // spends extra threads on frames in flight, which would hold every frame back: it keeps one.
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    if (!hevc)
        context_->thread_count = static_cast<int>(encoderThreads());
    av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    if (hevc) {
        // A requested key frame is a real IDR, and the option banner stays out of the stream.
        av_opt_set(context_->priv_data, "x265-params", "open-gop=0:info=0:log-level=error", 0);
    }
    int status = avcodec_open2(context_, codec, nullptr);
    if (status >= 0) {
        try {
            const ByteView headers(context_->extradata,
                                   static_cast<std::size_t>(context_->extradata_size));
            record_ = hevc ? hevcDecoderConfigurationRecord(headers)
                           : avcDecoderConfigurationRecord(headers);
        } catch (const EncoderError& e) {
            Log::stream.error("encoder headers unusable: %s", e.what());
            status = AVERROR_INVALIDDATA;
        }
    }
    if (status < 0)
        close();
    return status;
}

void VideoEncoder::close() {
    x264_.reset();
    if (context_)
        avcodec_free_context(&context_);
    context_ = nullptr;
}

void VideoEncoder::applyRateControl(std::int64_t fps, double quality) {
    if (fps == fps_ && quality == quality_)
        return;
    fps_ = fps;
    quality_ = quality;
    if (x264_) {
        // libx264 takes new rates between frames.
        setRates();
        return;
    }
    if (!context_)
        return;
    // libx265 cannot change its rate while open: reopen (the next frame is a key frame; the
    // record is sent again only if it differs).
    if (open() < 0)
        Log::stream.error("encoder reopen for a new rate failed");
}

VideoEncoder::Rates VideoEncoder::currentRates() const {
    const auto rate = rateControl(static_cast<double>(fps_), quality_, width_, height_);
    Rates rates{rate.averageBitRate, rate.dataRateLimitBytes * 8, rate.dataRateLimitBytes * 8};
    if (appliedCap_ > 0 && appliedCap_ < rates.average)
        rates = Rates{appliedCap_, appliedCap_, appliedCap_ / 10};
    return rates;
}

void VideoEncoder::setRates() {
    const auto rates = currentRates();
    if (x264_) {
        x264_->setRates(rates.average, rates.peak, rates.buffer);
        return;
    }
    context_->bit_rate = rates.average;
    context_->rc_max_rate = rates.peak;
    context_->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rates.buffer, 0x7fffffff));
}

void VideoEncoder::setLinkCap(std::int64_t bitsPerSecond) {
    linkCap_ = std::max<std::int64_t>(bitsPerSecond, 0);
}

void VideoEncoder::encode(AVFrame* picture, std::uint64_t ptsMicros) {
    if ((!context_ && !x264_) || !picture)
        return;
    // Timestamps must grow strictly.
    if (anyFrame_ && ptsMicros <= lastPts_)
        ptsMicros = lastPts_ + 1;
    if (linkCap_ != appliedCap_) {
        if (x264_) {
            appliedCap_ = linkCap_;
            setRates();
        } else if (!lastRecapPts_ || ptsMicros - *lastRecapPts_ >= kHevcRecapMicros) {
            // libx265 takes a new rate only by reopening: a key frame each time.
            lastRecapPts_ = ptsMicros;
            appliedCap_ = linkCap_;
            if (open() < 0) {
                Log::stream.error("encoder reopen for the link's rate failed");
                return;
            }
        }
    }
    bool key = forceNextKeyframe.exchange(false);
    if (lastKeyPts_ && ptsMicros - *lastKeyPts_ >= kMaxKeyFrameIntervalMicros)
        key = true;
    if (x264_) {
        encodeH264(*picture, ptsMicros, key);
        return;
    }
    if (!input_ || av_frame_ref(input_, picture) < 0)
        return;
    input_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    input_->pts = static_cast<std::int64_t>(ptsMicros);
    anyFrame_ = true;
    lastPts_ = ptsMicros;
    const int sent = avcodec_send_frame(context_, input_);
    av_frame_unref(input_);
    if (sent < 0)
        return;
    drain();
}

void VideoEncoder::encodeH264(const AVFrame& picture, std::uint64_t ptsMicros, bool key) {
    if (picture.format != AV_PIX_FMT_YUV420P || picture.width != width_ ||
        picture.height != height_)
        return;
    // Bands unchanged since the picture encoded last, when both came from one converter and
    // their bands are this encoder's rows of macroblocks.
    const PictureChanges* changes = changesOf(picture);
    std::vector<bool> unchanged;
    if (changes && lastEncoded_ && !key &&
        static_cast<int>(changes->bandChangedAt.size()) == x264_->macroblockRows())
        unchanged = changes->unchangedSince(lastEncoded_->source, lastEncoded_->number);
    const std::uint8_t* planes[3] = {picture.data[0], picture.data[1], picture.data[2]};
    const int strides[3] = {picture.linesize[0], picture.linesize[1], picture.linesize[2]};
    anyFrame_ = true;
    lastPts_ = ptsMicros;
    auto output =
        x264_->encode(planes, strides, static_cast<std::int64_t>(ptsMicros), key, unchanged);
    if (!output) {
        // What x264 holds as its last picture is no longer known.
        lastEncoded_.reset();
        return;
    }
    if (changes)
        lastEncoded_ = Encoded{changes->source, changes->number};
    else
        lastEncoded_.reset();
    if (output->lengthPrefixed.empty())
        return;
    EncodedChunk chunk;
    chunk.isKeyframe = output->isKeyframe;
    chunk.ptsMicros = output->pts > 0 ? static_cast<std::uint64_t>(output->pts) : 0;
    chunk.data = std::move(output->lengthPrefixed);
    if (chunk.isKeyframe)
        lastKeyPts_ = chunk.ptsMicros;
    deliver(std::move(chunk));
}

void VideoEncoder::deliver(EncodedChunk chunk) {
    if (chunk.data.empty())
        return;
    bool fresh = false;
    {
        LockGuard lock(configLock_);
        if (!lastConfigAtom_ || *lastConfigAtom_ != record_) {
            lastConfigAtom_ = record_;
            fresh = true;
        }
    }
    if (fresh && callbacks_.onCodecConfig)
        callbacks_.onCodecConfig(record_);
    if (callbacks_.onEncodedChunk)
        callbacks_.onEncodedChunk(std::move(chunk));
}

void VideoEncoder::drain() {
    while (avcodec_receive_packet(context_, packet_) >= 0) {
        EncodedChunk chunk;
        chunk.isKeyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        chunk.ptsMicros = packet_->pts > 0 ? static_cast<std::uint64_t>(packet_->pts) : 0;
        chunk.data =
            lengthPrefixed(ByteView(packet_->data, static_cast<std::size_t>(packet_->size)));
        av_packet_unref(packet_);
        if (chunk.isKeyframe)
            lastKeyPts_ = chunk.ptsMicros;
        deliver(std::move(chunk));
    }
}

} // namespace zelto
