/*
 * Encodes PCM blocks with libavcodec's AAC encoder, fixed at 48 kHz float-planar stereo, and puts
 * a libswresample converter in front when the input differs. encode() converts a block into
 * per-channel planes or, for matching input, reads it interleaved. fill() then copies frames into
 * the frame being built, and send() submits each full 1024-frame frame and collects the packets
 * that come out. Frames that do not yet fill a packet wait in that frame until the next call.
 * Every libav object lives in Codec, whose destructor frees it, so a constructor that throws
 * releases what it had made.
 */
#include "host/media/AacEncoder.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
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
    // call_once changes the level only once per process, and only lowers verbosity, leaving a
    // quieter level already chosen as it is.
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
    SwrContext* resampler = nullptr; // null when the input is already the packets' format
    AVFrame* frame = nullptr;        // the packet being filled
    int filled = 0;                  // frames of it filled so far
    AVPacket* packet = nullptr;
    std::vector<float> planes[kChannels]; // resampler output, one plane per channel
    std::int64_t nextPts = 0;             // in samples; keeps the encoder's queue in order

    ~Codec() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        swr_free(&resampler);
        avcodec_free_context(&context);
    }

    // Copies `count` frames into the packet being filled: from interleaved stereo when `planar`
    // is null, else from one plane per channel. Returns how many fitted.
    int fill(const float* interleaved, const float* const* planar, int count);
    // Hands the full packet to the encoder and appends what came out to `packets`.
    void send(std::vector<Bytes>& packets);
};

int AacEncoder::Codec::fill(const float* interleaved, const float* const* planar, int count) {
    // Takes only what the current frame still has room for: with 1000 filled and 300 offered, n is
    // 24 and the caller loops for the other 276.
    const int n = std::min(count, kFramesPerPacket - filled);
    if (filled == 0) {
        // The encoder may still hold the last packet's buffer.
        if (int rc = av_frame_make_writable(frame); rc < 0)
            throw EncoderError("frame: " + avError(rc));
    }
    // The frame is planar, so data[0] and data[1] are the left and right planes; writing starts
    // after the frames already filled.
    auto* left = reinterpret_cast<float*>(frame->data[0]) + filled;
    auto* right = reinterpret_cast<float*>(frame->data[1]) + filled;
    if (planar) {
        std::copy(planar[0], planar[0] + n, left);
        std::copy(planar[1], planar[1] + n, right);
    } else {
        for (int i = 0; i < n; ++i) {
            left[i] = interleaved[2 * i];
            right[i] = interleaved[2 * i + 1];
        }
    }
    filled += n;
    return n;
}

void AacEncoder::Codec::send(std::vector<Bytes>& packets) {
    // Timestamps count samples in the 1/48000 time base, so successive frames get 0, 1024, 2048
    // and so on.
    frame->pts = nextPts;
    nextPts += kFramesPerPacket;
    filled = 0;
    int rc = avcodec_send_frame(context, frame);
    if (rc < 0)
        throw EncoderError(avError(rc));
    // Drains every packet that is ready. EAGAIN means the encoder needs more input, which is the
    // normal end; any other code is an error.
    while ((rc = avcodec_receive_packet(context, packet)) == 0) {
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    if (rc != AVERROR(EAGAIN))
        throw EncoderError(avError(rc));
}

AacEncoder::AacEncoder(PcmFormat input) : input_(input), codec_(std::make_unique<Codec>()) {
    quietLibraryLog();
    // Rejects a zero rate, zero channels or more than 64 channels before any libav object is made.
    if (input.sampleRate == 0 || input.channels == 0 || input.channels > 64)
        throw EncoderError("unsupported input format");
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac)
        throw EncoderError("the aac encoder is not available");
    auto& c = *codec_;
    c.context = avcodec_alloc_context3(aac);
    if (!c.context)
        throw EncoderError("out of memory");
    c.context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c.context->sample_rate = kSampleRate;
    c.context->bit_rate = kBitRate;
    c.context->profile = FF_PROFILE_AAC_LOW;
    c.context->time_base = AVRational{1, kSampleRate};
    av_channel_layout_default(&c.context->ch_layout, kChannels);
    if (int rc = avcodec_open2(c.context, aac, nullptr); rc < 0)
        throw EncoderError("cannot open the aac encoder: " + avError(rc));
    // fill() and send() count on 1024 frames per encoder frame, so an encoder opened with another
    // frame size is refused.
    if (c.context->frame_size != kFramesPerPacket)
        throw EncoderError("unexpected aac frame size " + std::to_string(c.context->frame_size));

    int rc = 0;
    // The capture's own format needs only its channels pulled apart, which fill() does on the way
    // into the packet; anything else goes through the resampler first.
    if (input != PcmFormat{kSampleRate, kChannels}) {
        // The input is taken as interleaved float with the default layout for its channel count,
        // converted to the encoder's planar stereo at 48 kHz.
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, static_cast<int>(input.channels));
        rc = swr_alloc_set_opts2(&c.resampler, &c.context->ch_layout, AV_SAMPLE_FMT_FLTP,
                                 kSampleRate, &inLayout, AV_SAMPLE_FMT_FLT,
                                 static_cast<int>(input.sampleRate), 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        if (rc < 0 || (rc = swr_init(c.resampler)) < 0)
            throw EncoderError("cannot convert the input format: " + avError(rc));
    }

    c.frame = av_frame_alloc();
    c.packet = av_packet_alloc();
    if (!c.frame || !c.packet)
        throw EncoderError("out of memory");
    // The frame gets the encoder's exact shape, so av_frame_get_buffer allocates one 1024-sample
    // plane per channel, reused for every packet.
    c.frame->nb_samples = kFramesPerPacket;
    c.frame->format = AV_SAMPLE_FMT_FLTP;
    c.frame->sample_rate = kSampleRate;
    if ((rc = av_channel_layout_copy(&c.frame->ch_layout, &c.context->ch_layout)) < 0 ||
        (rc = av_frame_get_buffer(c.frame, 0)) < 0)
        throw EncoderError("cannot allocate a frame: " + avError(rc));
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
    // A block whose format differs from the one the encoder was built for, or an empty block,
    // yields no packets and changes nothing.
    if (block.format != input_ || inFrames == 0)
        return packets;

    const float* interleaved = block.samples.data();
    const float* planes[kChannels] = {};
    int frames = inFrames;
    if (c.resampler) {
        // Each plane is sized for the most frames the converter may return for this input,
        // counting what it holds from earlier calls.
        const int room = swr_get_out_samples(c.resampler, inFrames);
        if (room < 0)
            throw EncoderError("resampler: " + avError(room));
        std::uint8_t* out[kChannels];
        for (int ch = 0; ch < kChannels; ++ch) {
            c.planes[ch].resize(static_cast<std::size_t>(room));
            out[ch] = reinterpret_cast<std::uint8_t*>(c.planes[ch].data());
        }
        const auto* in = reinterpret_cast<const std::uint8_t*>(interleaved);
        // The number of frames that actually came out can be below room; for example, 480 frames
        // at 44.1 kHz become about 522 at 48 kHz.
        frames = swr_convert(c.resampler, out, room, &in, inFrames);
        if (frames < 0)
            throw EncoderError("resampler: " + avError(frames));
        for (int ch = 0; ch < kChannels; ++ch)
            planes[ch] = c.planes[ch].data();
        interleaved = nullptr;
    }
    // With 100 frames already filled, a 2000-frame block completes one packet with 924, another
    // with 1024, and leaves 52 waiting.
    for (int done = 0; done < frames;) {
        const int n = interleaved ? c.fill(interleaved + 2 * done, nullptr, frames - done)
                                  : c.fill(nullptr, planes, frames - done);
        if (!interleaved)
            for (auto& plane : planes)
                plane += n;
        done += n;
        if (c.filled == kFramesPerPacket)
            c.send(packets);
    }
    return packets;
}

} // namespace zelto
