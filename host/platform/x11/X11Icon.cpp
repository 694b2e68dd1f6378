/*
 * Turns _NET_WM_ICON data into a square PNG. iconPNGFromNetWmIcon walks the property's images and
 * picks one by width. It unpacks that image's ARGB values into BGRA bytes and scales them with
 * libswscale to RGBA of the asked size. encodePNG then runs libavcodec's PNG encoder once on a
 * single frame. Each libav object is held by a unique_ptr with its own deleter, so every early
 * return frees it.
 */
#include "host/platform/x11/X11Icon.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>

namespace zelto {

namespace {

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

} // namespace

std::optional<Bytes> encodePNG(const std::uint8_t* rgba, int width, int height) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec || width <= 0 || height <= 0)
        return std::nullopt;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!context || !frame || !packet)
        return std::nullopt;
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGBA;
    context->time_base = AVRational{1, 1};
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return std::nullopt;
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return std::nullopt;
    // The frame's rows may be padded, since linesize can exceed width × 4, so pixels are copied
    // one row at a time rather than in one block.
    for (int y = 0; y < height; ++y)
        std::copy_n(rgba + static_cast<std::size_t>(y) * width * 4, width * 4,
                    frame->data[0] + static_cast<std::size_t>(y) * frame->linesize[0]);
    // Sending nullptr after the frame flushes the encoder, so the frame's single packet can be
    // received at once.
    if (avcodec_send_frame(context.get(), frame.get()) < 0 ||
        avcodec_send_frame(context.get(), nullptr) < 0)
        return std::nullopt;
    if (avcodec_receive_packet(context.get(), packet.get()) < 0)
        return std::nullopt;
    return Bytes(packet->data, packet->data + packet->size);
}

std::optional<Bytes> iconPNGFromNetWmIcon(const std::vector<std::uint32_t>& icon, int pixels) {
    if (pixels <= 0)
        return std::nullopt;
    // Walk the images; keep the best fit.
    std::size_t best = 0;
    std::uint32_t bestW = 0, bestH = 0;
    for (std::size_t at = 0; at + 2 <= icon.size();) {
        const std::uint32_t w = icon[at], h = icon[at + 1];
        // A zero or oversized image, or one claiming more pixels than the property has left, ends
        // the walk; images before it still count.
        if (w == 0 || h == 0 || w > 4096 || h > 4096 ||
            static_cast<std::uint64_t>(w) * h > icon.size() - at - 2)
            break;
        const bool fits = w >= static_cast<std::uint32_t>(pixels);
        const bool bestFits = bestW >= static_cast<std::uint32_t>(pixels);
        // Example with pixels 32 and images 16, 48 and 64 wide: 16 is taken as the first seen, 48
        // replaces it as the first that fits, and 64 fits but is wider than 48, so 48 stays. With
        // no image at least 32 wide, the widest wins.
        if (bestW == 0 || (fits && (!bestFits || w < bestW)) || (!fits && !bestFits && w > bestW)) {
            best = at;
            bestW = w;
            bestH = h;
        }
        // The next image starts after this one's two size values and its w × h pixels.
        at += 2 + static_cast<std::size_t>(w) * h;
    }
    if (bestW == 0)
        return std::nullopt;
    // ARGB in 32-bit values is B, G, R, A in memory on a little-endian machine.
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(bestW) * bestH * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(bestW) * bestH; ++i) {
        const std::uint32_t p = icon[best + 2 + i];
        bgra[i * 4 + 0] = static_cast<std::uint8_t>(p);
        bgra[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
        bgra[i * 4 + 2] = static_cast<std::uint8_t>(p >> 16);
        bgra[i * 4 + 3] = static_cast<std::uint8_t>(p >> 24);
    }
    // Bicubic scaling to pixels × pixels also reorders BGRA into RGBA; a source that is not square
    // is stretched to the square.
    SwsContext* sws =
        sws_getContext(static_cast<int>(bestW), static_cast<int>(bestH), AV_PIX_FMT_BGRA, pixels,
                       pixels, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws)
        return std::nullopt;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(pixels) * pixels * 4);
    const std::uint8_t* src[] = {bgra.data()};
    const int srcStride[] = {static_cast<int>(bestW) * 4};
    std::uint8_t* dst[] = {rgba.data()};
    const int dstStride[] = {pixels * 4};
    sws_scale(sws, src, srcStride, 0, static_cast<int>(bestH), dst, dstStride);
    sws_freeContext(sws);
    return encodePNG(rgba.data(), pixels, pixels);
}

} // namespace zelto
