/*
 * Detects an image's format from its first bytes and decodes its first picture with libavcodec.
 * For png, it then scales that picture with libswscale to RGBA at the requested size and encodes
 * it as PNG. size and png each run decode themselves, so png decodes the source again. Every libav
 * object is owned by a unique_ptr whose deleter calls the matching free function, so each early
 * return frees whatever was made so far.
 */
#include "host/platform/linux/FfmpegImageTranscoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>

namespace zelto {
namespace {

// The libav free functions take the pointer's address and set it to null; these deleters pass the
// address of their own copy.
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Returns false when there are fewer than at plus prefix.size() bytes, so short input is never
// read past its end.
bool startsWith(ByteView bytes, std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
    if (bytes.size() < at + prefix.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<long>(at));
}

AVCodecID codecOf(ByteView b) {
    if (startsWith(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}))
        return AV_CODEC_ID_PNG;
    if (startsWith(b, {0xFF, 0xD8, 0xFF}))
        return AV_CODEC_ID_MJPEG;
    if (startsWith(b, {'G', 'I', 'F', '8'}))
        return AV_CODEC_ID_GIF;
    if (startsWith(b, {'B', 'M'}))
        return AV_CODEC_ID_BMP;
    // WebP needs both the RIFF header and the WEBP tag at offset 8; other RIFF files give
    // AV_CODEC_ID_NONE.
    if (startsWith(b, {'R', 'I', 'F', 'F'}) && startsWith(b, {'W', 'E', 'B', 'P'}, 8))
        return AV_CODEC_ID_WEBP;
    if (startsWith(b, {'I', 'I', 0x2A, 0x00}) || startsWith(b, {'M', 'M', 0x00, 0x2A}))
        return AV_CODEC_ID_TIFF;
    return AV_CODEC_ID_NONE;
}

// The file's first picture, or nullptr.
FramePtr decode(ByteView image) {
    const AVCodecID id = codecOf(image);
    // The 64 MiB cap also keeps the size within the int that av_new_packet takes.
    if (id == AV_CODEC_ID_NONE || image.size() > 64u * 1024 * 1024)
        return nullptr;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr)
        return nullptr;
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context)
        return nullptr;
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return nullptr;
    PacketPtr packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), static_cast<int>(image.size())) < 0)
        return nullptr;
    std::memcpy(packet->data, image.data(), image.size());
    FramePtr frame(av_frame_alloc());
    if (!frame)
        return nullptr;
    if (avcodec_send_packet(context.get(), packet.get()) < 0)
        return nullptr;
    // An empty packet ends the stream, so a decoder that holds a picture back hands it to
    // avcodec_receive_frame.
    avcodec_send_packet(context.get(), nullptr);
    if (avcodec_receive_frame(context.get(), frame.get()) < 0)
        return nullptr;
    if (frame->width < 1 || frame->height < 1)
        return nullptr;
    return frame;
}

} // namespace

std::optional<ImageTranscoder::Size> FfmpegImageTranscoder::size(ByteView image) {
    auto frame = decode(image);
    if (!frame)
        return std::nullopt;
    return Size{frame->width, frame->height};
}

std::optional<Bytes> FfmpegImageTranscoder::png(ByteView image, Size size) {
    if (size.width < 1 || size.height < 1 || size.width > 16384 || size.height > 16384)
        return std::nullopt;
    auto source = decode(image);
    if (!source)
        return std::nullopt;

    FramePtr scaled(av_frame_alloc());
    if (!scaled)
        return std::nullopt;
    scaled->format = AV_PIX_FMT_RGBA;
    scaled->width = size.width;
    scaled->height = size.height;
    if (av_frame_get_buffer(scaled.get(), 0) < 0)
        return std::nullopt;
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(
        source->width, source->height, static_cast<AVPixelFormat>(source->format), size.width,
        size.height, AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr));
    if (!sws)
        return std::nullopt;
    // sws_scale returns the number of output rows it wrote; anything short of the full height
    // means only part of the picture was written.
    if (sws_scale(sws.get(), source->data, source->linesize, 0, source->height, scaled->data,
                  scaled->linesize) != size.height)
        return std::nullopt;

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr)
        return std::nullopt;
    CodecContextPtr encoder(avcodec_alloc_context3(codec));
    if (!encoder)
        return std::nullopt;
    encoder->width = size.width;
    encoder->height = size.height;
    encoder->pix_fmt = AV_PIX_FMT_RGBA;
    // An encoder needs a time base before it opens; 1/1 serves for a single picture.
    encoder->time_base = AVRational{1, 1};
    encoder->thread_count = 1;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0)
        return std::nullopt;
    if (avcodec_send_frame(encoder.get(), scaled.get()) < 0)
        return std::nullopt;
    // Flushing makes the encoder emit the packet for the one frame sent; only the first packet is
    // read.
    avcodec_send_frame(encoder.get(), nullptr);
    PacketPtr packet(av_packet_alloc());
    if (!packet || avcodec_receive_packet(encoder.get(), packet.get()) < 0)
        return std::nullopt;
    // Copied out because the packet's buffer is freed along with packet when the function returns.
    return Bytes(packet->data, packet->data + packet->size);
}

} // namespace zelto
