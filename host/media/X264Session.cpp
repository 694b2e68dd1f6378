/*
 * Owns one libx264 encoder handle; the class is move-only and closes the handle on destruction or
 * move assignment. open fills x264 parameters from Settings, opens the encoder and turns its
 * length-prefixed SPS and PPS into Annex B for headers(). encode then takes one I420 picture at a
 * time, with optional per-row skip hints, and returns x264's length-prefixed output unchanged.
 * setRates reconfigures between frames, and only when the rounded rates differ.
 */
#include "host/media/X264Session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include <x264.h>

#include "host/base/Log.h"

namespace zelto {

namespace {

// x264 would write its notices to the host's standard error; its errors go to the log instead.
void logFromX264(void*, int level, const char* format, va_list args) {
    // x264 gives less severe levels higher numbers, so warnings, info and debug messages are
    // dropped here.
    if (level > X264_LOG_ERROR)
        return;
    char text[512];
    // Messages longer than 511 bytes are cut; vsnprintf always terminates the buffer.
    std::vsnprintf(text, sizeof text, format, args);
    Log::stream.error("x264: %s", text);
}

int kilobits(std::int64_t bits) {
    // Truncates to whole kilobits and caps at INT_MAX: 2,500,999 bits/s becomes 2500, and 3e12
    // becomes 2147483647.
    return static_cast<int>(std::min<std::int64_t>(bits / 1000, 0x7fffffff));
}

void applyRates(x264_param_t& param, std::int64_t average, std::int64_t peak, std::int64_t buffer) {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kilobits(average);
    param.rc.i_vbv_max_bitrate = kilobits(peak);
    param.rc.i_vbv_buffer_size = kilobits(buffer);
}

} // namespace

void freeMacroblockHints(void* hints) {
    std::free(hints);
}

std::optional<X264Session> X264Session::open(const Settings& settings) {
    if (settings.width <= 0 || settings.height <= 0)
        return std::nullopt;
    x264_param_t param;
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0)
        return std::nullopt;
    param.pf_log = logFromX264;
    param.i_log_level = X264_LOG_ERROR;
    param.i_csp = X264_CSP_I420;
    param.i_width = settings.width;
    param.i_height = settings.height;
    param.i_fps_num = static_cast<std::uint32_t>(settings.fps);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    // With a microsecond time base, the pts values passed to encode are in microseconds.
    param.i_timebase_den = 1'000'000;
    param.i_keyint_max = settings.keyFrameInterval;
    param.i_bframe = 0;
    param.i_threads = settings.threads;
    applyRates(param, settings.averageBitRate, settings.peakBitRate, settings.bufferBits);
    // Parameter sets once, outside the stream; each NAL unit after its 4-byte length.
    param.b_repeat_headers = 0;
    param.b_annexb = 0;
    // A requested key frame is an IDR, which a client joining mid-stream can start from.
    param.b_open_gop = 0;
    // Lets x264 read the per-macroblock hints that encode attaches through prop.mb_info.
    param.analyse.b_mb_info = 1;
    X264Session session;
    session.encoder_ = x264_encoder_open(&param);
    if (!session.encoder_)
        return std::nullopt;
    session.width_ = settings.width;
    session.height_ = settings.height;
    x264_nal_t* nals = nullptr;
    int count = 0;
    // Returning here destroys `session`, whose destructor closes the encoder that was already
    // opened.
    if (x264_encoder_headers(session.encoder_, &nals, &count) < 0)
        return std::nullopt;
    static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
    // Only SPS and PPS are kept; the payload must be longer than its 4-byte length prefix, which
    // is replaced by a start code.
    for (int i = 0; i < count; ++i)
        if ((nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) && nals[i].i_payload > 4) {
            // The unit after its 4-byte length.
            session.headers_.insert(session.headers_.end(), std::begin(kStartCode),
                                    std::end(kStartCode));
            session.headers_.insert(session.headers_.end(), nals[i].p_payload + 4,
                                    nals[i].p_payload + nals[i].i_payload);
        }
    return session;
}

// The source is left with a null encoder, so its destructor and close do nothing.
X264Session::X264Session(X264Session&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)), width_(other.width_),
      height_(other.height_), headers_(std::move(other.headers_)) {}

X264Session& X264Session::operator=(X264Session&& other) noexcept {
    if (this != &other) {
        // Releases this encoder first, so it is not leaked when the other's is taken.
        close();
        encoder_ = std::exchange(other.encoder_, nullptr);
        width_ = other.width_;
        height_ = other.height_;
        headers_ = std::move(other.headers_);
    }
    return *this;
}

X264Session::~X264Session() {
    close();
}

void X264Session::close() {
    if (encoder_)
        x264_encoder_close(encoder_);
    encoder_ = nullptr;
}

void X264Session::setRates(std::int64_t average, std::int64_t peak, std::int64_t buffer) {
    x264_param_t param;
    x264_encoder_parameters(encoder_, &param);
    // Compared in kilobits, so 2,500,100 and 2,500,900 bits/s both round to 2500 and trigger no
    // reconfigure.
    if (param.rc.i_bitrate == kilobits(average) && param.rc.i_vbv_max_bitrate == kilobits(peak) &&
        param.rc.i_vbv_buffer_size == kilobits(buffer))
        return;
    applyRates(param, average, peak, buffer);
    if (x264_encoder_reconfig(encoder_, &param) < 0)
        Log::stream.error("x264 refused a new rate");
}

std::optional<X264Session::Output> X264Session::encode(const std::uint8_t* const planes[3],
                                                       const int strides[3], std::int64_t pts,
                                                       bool idr,
                                                       const std::vector<bool>& constantRows) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int plane = 0; plane < 3; ++plane) {
        // x264 copies the picture in before it returns and never writes it.
        in.img.plane[plane] = const_cast<std::uint8_t*>(planes[plane]);
        in.img.i_stride[plane] = strides[plane];
    }
    in.i_pts = pts;
    // AUTO leaves the frame type to x264, within the keyint_max set in open.
    in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    const int columns = macroblockColumns();
    // Hints are attached only when there is one flag per macroblock row; e.g. 1920×1080 gives 120
    // columns and 68 rows, an 8160-byte buffer with one byte per macroblock.
    if (static_cast<int>(constantRows.size()) == macroblockRows()) {
        auto* hints = static_cast<std::uint8_t*>(
            std::malloc(static_cast<std::size_t>(columns) * constantRows.size()));
        // If malloc fails, the picture is encoded without hints. Once attached, the buffer belongs
        // to x264, which releases it through freeMacroblockHints.
        if (hints) {
            for (std::size_t row = 0; row < constantRows.size(); ++row)
                std::memset(hints + row * static_cast<std::size_t>(columns),
                            constantRows[row] ? X264_MBINFO_CONSTANT : 0,
                            static_cast<std::size_t>(columns));
            in.prop.mb_info = hints;
            in.prop.mb_info_free = freeMacroblockHints;
        }
    }
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (bytes < 0)
        return std::nullopt;
    Output output;
    // Zero bytes yields an empty Output with isKeyframe false and pts 0; otherwise pts comes from
    // the output picture, not the input.
    if (bytes > 0 && count > 0) {
        // The units of one picture lie one after the other in one buffer.
        output.lengthPrefixed.assign(nals[0].p_payload, nals[0].p_payload + bytes);
        output.isKeyframe = out.b_keyframe != 0;
        output.pts = out.i_pts;
    }
    return output;
}

} // namespace zelto
