/*
 * Decodes H.264 or HEVC access units with libavcodec. It reports either the RGB colour at the
 * centre of the first picture, or every 8-bit 4:2:0 picture as tightly packed planes. decodeUnits
 * owns the decoder and hands each picture to a callback, which also decides when to stop. The psnr
 * functions compare packed pictures plane by plane, and worstBandPsnr repeats that over 16-row
 * bands.
 */
#include "tests/support/VideoDecoding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>

namespace zelto::test {

namespace {

// Feeds the units to the decoder (with the record as extradata; `threads` of its own, or its
// default when 0) and hands `each` every picture as it comes out, until `each` returns false;
// what the decoder holds back is flushed at the end unless `each` stopped it before.
void decodeUnits(bool hevc, const Bytes& record, const std::vector<Bytes>& accessUnits, int threads,
                 const std::function<bool(AVFrame&)>& each) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    // With no decoder for the codec, `each` is never called and the callers return nothing.
    if (!codec)
        return;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // libavcodec expects extradata followed by zeroed padding; av_mallocz gives both, and
    // avcodec_free_context frees the block again at the end.
    context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, record.data(), record.size());
    context->extradata_size = static_cast<int>(record.size());
    if (threads > 0)
        context->thread_count = threads;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // When opening fails nothing is decoded, but the packet, frame and context are still freed
    // below.
    if (avcodec_open2(context, codec, nullptr) >= 0) {
        bool done = false;
        auto take = [&] {
            // Pulls every picture that is ready, stopping when the decoder needs more input, has
            // been drained, or `each` asked to stop.
            while (!done && avcodec_receive_frame(context, frame) >= 0) {
                done = !each(*frame);
                av_frame_unref(frame);
            }
        };
        for (const auto& unit : accessUnits) {
            if (done || av_new_packet(packet, static_cast<int>(unit.size())) < 0)
                break;
            std::memcpy(packet->data, unit.data(), unit.size());
            const int sent = avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            // A rejected unit ends the feeding, yet the decoder is still flushed below unless
            // `each` stopped it.
            if (sent < 0)
                break;
            take();
        }
        if (!done) {
            // A null packet puts the decoder into draining, so the pictures it still holds come
            // out through take.
            avcodec_send_packet(context, nullptr);
            take();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

// The colour at the centre of `frame`, converted to RGB; nullopt when it cannot be converted.
std::optional<DecodedPicture> centreOf(const AVFrame& frame) {
    DecodedPicture picture{frame.width, frame.height};
    // SWS_POINT at the frame's own size changes only the pixel format, to packed RGB at three
    // bytes per pixel.
    SwsContext* sws = sws_getContext(
        frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
        frame.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    // swscale writes whole vector words, past the end of a tightly packed row: the image
    // allocator pads and aligns every row for it.
    std::uint8_t* dst[4] = {};
    int dstStride[4] = {};
    if (!sws ||
        av_image_alloc(dst, dstStride, frame.width, frame.height, AV_PIX_FMT_RGB24, 64) < 0) {
        sws_freeContext(sws);
        return std::nullopt;
    }
    sws_scale(sws, frame.data, frame.linesize, 0, frame.height, dst, dstStride);
    sws_freeContext(sws);
    // The centre is row height/2 and column width/2, three bytes per pixel: for 1280x720 that is
    // row 360, at byte 1920 within the row.
    const std::uint8_t* centre = dst[0] +
                                 static_cast<std::ptrdiff_t>(frame.height / 2) * dstStride[0] +
                                 static_cast<std::ptrdiff_t>(frame.width / 2) * 3;
    picture.red = centre[0];
    picture.green = centre[1];
    picture.blue = centre[2];
    // av_image_alloc put all planes in one block that starts at dst[0].
    av_freep(&dst[0]);
    return picture;
}

} // namespace

std::optional<DecodedPicture> decodeFirstPicture(bool hevc, const Bytes& record,
                                                 const std::vector<Bytes>& accessUnits) {
    std::optional<DecodedPicture> result;
    decodeUnits(hevc, record, accessUnits, 0, [&](AVFrame& frame) {
        result = centreOf(frame);
        // A picture that cannot be converted returns true, so the next picture is tried; the first
        // one converted stops decoding.
        return !result;
    });
    return result;
}

YuvPicture copyYuv(const AVFrame& frame) {
    YuvPicture picture{frame.width, frame.height, {}};
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes are half size, rounded up: a 101x51 picture gets 101x51 luma and 51x26 for
        // each chroma plane.
        const int rows = plane == 0 ? frame.height : (frame.height + 1) / 2;
        const int bytes = plane == 0 ? frame.width : (frame.width + 1) / 2;
        auto& out = picture.planes[plane];
        out.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(bytes));
        for (int y = 0; y < rows; ++y)
            std::memcpy(out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(bytes),
                        frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane],
                        static_cast<std::size_t>(bytes));
    }
    return picture;
}

std::vector<YuvPicture> decodeAllPictures(bool hevc, const Bytes& record,
                                          const std::vector<Bytes>& accessUnits) {
    std::vector<YuvPicture> pictures;
    // One thread: every picture comes out as its unit goes in, none held back.
    decodeUnits(hevc, record, accessUnits, 1, [&](AVFrame& frame) {
        // Only 8-bit planar 4:2:0 layouts match what copyYuv reads; frames in other formats are
        // skipped.
        if (frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P)
            pictures.push_back(copyYuv(frame));
        return true;
    });
    return pictures;
}

double psnr(const YuvPicture& source, const YuvPicture& decoded) {
    return psnr(source, decoded, 0, source.height);
}

double psnr(const YuvPicture& source, const YuvPicture& decoded, int top, int rows) {
    // Pictures of different sizes, or with any plane of a different length below, give 0.
    if (source.width != decoded.width || source.height != decoded.height)
        return 0;
    double squares = 0;
    std::size_t samples = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const auto& a = source.planes[plane];
        const auto& b = decoded.planes[plane];
        if (a.size() != b.size())
            return 0;
        const int width = plane == 0 ? source.width : (source.width + 1) / 2;
        const int height = plane == 0 ? source.height : (source.height + 1) / 2;
        // Chroma rows are half as many: a band with top 16 and 16 rows covers chroma rows 8 to 15.
        const int first = plane == 0 ? top : top / 2;
        const int last = std::min(height, plane == 0 ? top + rows : (top + rows + 1) / 2);
        for (int y = first; y < last; ++y)
            for (int x = 0; x < width; ++x) {
                const auto i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x);
                const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
                squares += d * d;
                ++samples;
            }
    }
    // Identical samples, or a band with no samples, give infinity.
    if (squares == 0)
        return std::numeric_limits<double>::infinity();
    // This equals 10 times log10 of 255 squared over the mean squared error; a mean squared error
    // of 1 gives about 48.13 dB.
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / squares);
}

double worstBandPsnr(const YuvPicture& source, const YuvPicture& decoded) {
    double worst = std::numeric_limits<double>::infinity();
    // The max with 1 makes one pass even for height 0. The last band is cut at the height, so a
    // 40-row picture gets bands at 0, 16 and 32, the last one 8 rows tall.
    for (int top = 0; top < std::max(source.height, 1); top += 16)
        worst = std::min(worst, psnr(source, decoded, top, 16));
    return worst;
}

} // namespace zelto::test
