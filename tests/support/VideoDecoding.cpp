#include "tests/support/VideoDecoding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstring>

namespace zelto::test {

std::optional<DecodedPicture> decodeFirstPicture(bool hevc, const Bytes& record,
                                                 const std::vector<Bytes>& accessUnits) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec)
        return std::nullopt;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, record.data(), record.size());
    context->extradata_size = static_cast<int>(record.size());
    std::optional<DecodedPicture> result;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(context, codec, nullptr) >= 0) {
        auto take = [&] {
            if (result || avcodec_receive_frame(context, frame) < 0)
                return;
            DecodedPicture picture{frame->width, frame->height};
            SwsContext* sws = sws_getContext(frame->width, frame->height,
                                             static_cast<AVPixelFormat>(frame->format),
                                             frame->width, frame->height, AV_PIX_FMT_RGB24,
                                             SWS_POINT, nullptr, nullptr, nullptr);
            // swscale writes whole vector words, past the end of a tightly packed row: the image
            // allocator pads and aligns every row for it.
            std::uint8_t* dst[4] = {};
            int dstStride[4] = {};
            if (!sws || av_image_alloc(dst, dstStride, frame->width, frame->height,
                                       AV_PIX_FMT_RGB24, 64) < 0) {
                sws_freeContext(sws);
                return;
            }
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
            sws_freeContext(sws);
            const std::uint8_t* centre =
                dst[0] + static_cast<std::ptrdiff_t>(frame->height / 2) * dstStride[0] +
                static_cast<std::ptrdiff_t>(frame->width / 2) * 3;
            picture.red = centre[0];
            picture.green = centre[1];
            picture.blue = centre[2];
            av_freep(&dst[0]);
            result = picture;
        };
        for (const auto& unit : accessUnits) {
            if (av_new_packet(packet, static_cast<int>(unit.size())) < 0)
                break;
            std::memcpy(packet->data, unit.data(), unit.size());
            const int sent = avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            if (sent < 0)
                break;
            take();
        }
        if (!result) {
            avcodec_send_packet(context, nullptr);
            take();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return result;
}

} // namespace zelto::test
