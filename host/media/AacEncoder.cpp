#include "host/media/AacEncoder.h"

#include <cstdint>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace zelto {

namespace {

// libavcodec reports its statistics on standard error; the host's own log says what matters.
void quietLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() > AV_LOG_ERROR)
            av_log_set_level(AV_LOG_ERROR);
    });
}

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

struct AacEncoder::Codec {
    AVCodecContext* context = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<float> planes[kChannels]; // resampler output, one plane per channel
    std::int64_t nextPts = 0;             // in samples; keeps the encoder's queue in order

    ~Codec() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        if (fifo)
            av_audio_fifo_free(fifo);
        swr_free(&resampler);
        avcodec_free_context(&context);
    }
};

AacEncoder::AacEncoder(PcmFormat input) : input_(input), codec_(std::make_unique<Codec>()) {
    quietLibraryLog();
    if (input.sampleRate == 0 || input.channels == 0 || input.channels > 64)
        throw AacEncoderError("unsupported input format");
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac)
        throw AacEncoderError("the aac encoder is not available");
    auto& c = *codec_;
    c.context = avcodec_alloc_context3(aac);
    if (!c.context)
        throw AacEncoderError("out of memory");
    c.context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c.context->sample_rate = kSampleRate;
    c.context->bit_rate = kBitRate;
    c.context->profile = FF_PROFILE_AAC_LOW;
    c.context->time_base = AVRational{1, kSampleRate};
    av_channel_layout_default(&c.context->ch_layout, kChannels);
    if (int rc = avcodec_open2(c.context, aac, nullptr); rc < 0)
        throw AacEncoderError("cannot open the aac encoder: " + avError(rc));
    if (c.context->frame_size != kFramesPerPacket)
        throw AacEncoderError("unexpected aac frame size " + std::to_string(c.context->frame_size));

    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, static_cast<int>(input.channels));
    int rc = swr_alloc_set_opts2(&c.resampler, &c.context->ch_layout, AV_SAMPLE_FMT_FLTP,
                                 kSampleRate, &inLayout, AV_SAMPLE_FMT_FLT,
                                 static_cast<int>(input.sampleRate), 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (rc < 0 || (rc = swr_init(c.resampler)) < 0)
        throw AacEncoderError("cannot convert the input format: " + avError(rc));

    c.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kChannels, kFramesPerPacket * 4);
    c.frame = av_frame_alloc();
    c.packet = av_packet_alloc();
    if (!c.fifo || !c.frame || !c.packet)
        throw AacEncoderError("out of memory");
    c.frame->nb_samples = kFramesPerPacket;
    c.frame->format = AV_SAMPLE_FMT_FLTP;
    c.frame->sample_rate = kSampleRate;
    if ((rc = av_channel_layout_copy(&c.frame->ch_layout, &c.context->ch_layout)) < 0 ||
        (rc = av_frame_get_buffer(c.frame, 0)) < 0)
        throw AacEncoderError("cannot allocate a frame: " + avError(rc));
}

AacEncoder::~AacEncoder() = default;

int AacEncoder::sampleRate() const {
    return codec_->context->sample_rate;
}

int AacEncoder::channels() const {
    return codec_->context->ch_layout.nb_channels;
}

Bytes AacEncoder::decoderConfig() const {
    const auto* context = codec_->context;
    if (!context->extradata || context->extradata_size <= 0)
        return {};
    return Bytes(context->extradata, context->extradata + context->extradata_size);
}

std::vector<Bytes> AacEncoder::encode(const PcmBuffer& block) {
    auto& c = *codec_;
    std::vector<Bytes> packets;
    const int inFrames = static_cast<int>(block.frames());
    if (block.format != input_ || inFrames == 0)
        return packets;

    // Resample into planar float, then queue until whole packets are there.
    const int room = swr_get_out_samples(c.resampler, inFrames);
    if (room < 0)
        throw AacEncoderError("resampler: " + avError(room));
    std::uint8_t* out[kChannels];
    for (int ch = 0; ch < kChannels; ++ch) {
        c.planes[ch].resize(static_cast<std::size_t>(room));
        out[ch] = reinterpret_cast<std::uint8_t*>(c.planes[ch].data());
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.samples.data());
    const int converted = swr_convert(c.resampler, out, room, &in, inFrames);
    if (converted < 0)
        throw AacEncoderError("resampler: " + avError(converted));
    if (converted > 0 &&
        av_audio_fifo_write(c.fifo, reinterpret_cast<void**>(out), converted) < converted)
        throw AacEncoderError("out of memory");

    while (av_audio_fifo_size(c.fifo) >= kFramesPerPacket) {
        int rc = av_frame_make_writable(c.frame);
        if (rc < 0)
            throw AacEncoderError("frame: " + avError(rc));
        av_audio_fifo_read(c.fifo, reinterpret_cast<void**>(c.frame->data), kFramesPerPacket);
        c.frame->pts = c.nextPts;
        c.nextPts += kFramesPerPacket;
        if ((rc = avcodec_send_frame(c.context, c.frame)) < 0)
            throw AacEncoderError(avError(rc));
        while ((rc = avcodec_receive_packet(c.context, c.packet)) == 0) {
            packets.emplace_back(c.packet->data, c.packet->data + c.packet->size);
            av_packet_unref(c.packet);
        }
        if (rc != AVERROR(EAGAIN))
            throw AacEncoderError(avError(rc));
    }
    return packets;
}

} // namespace zelto
