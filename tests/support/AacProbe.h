#pragma once
// Decodes the host's AAC packets back to sound with libavcodec, configured only by the decoder
// configuration the host announces (as a client would), and measures what was heard: the
// dominant frequency by zero crossings and the loudness of each packet.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "kit/base/Bytes.h"

namespace zelto::test {

class AacProbe {
public:
    explicit AacProbe(const Bytes& magicCookie) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        context_ = avcodec_alloc_context3(codec);
        context_->extradata = static_cast<std::uint8_t*>(
            av_mallocz(magicCookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(magicCookie.begin(), magicCookie.end(), context_->extradata);
        context_->extradata_size = static_cast<int>(magicCookie.size());
        if (avcodec_open2(context_, codec, nullptr) < 0)
            throw std::runtime_error("cannot open the AAC decoder");
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~AacProbe() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    AacProbe(const AacProbe&) = delete;
    AacProbe& operator=(const AacProbe&) = delete;

    // Decodes one packet; returns the first channel's samples it yielded (possibly none).
    std::vector<float> decode(const Bytes& data) {
        std::vector<float> out;
        if (av_new_packet(packet_, static_cast<int>(data.size())) < 0)
            throw std::runtime_error("out of memory");
        std::copy(data.begin(), data.end(), packet_->data);
        if (avcodec_send_packet(context_, packet_) < 0)
            throw std::runtime_error("the decoder refused a packet");
        av_packet_unref(packet_);
        while (avcodec_receive_frame(context_, frame_) == 0) {
            sampleRate_ = frame_->sample_rate;
            channels_ = frame_->ch_layout.nb_channels;
            const auto* left = reinterpret_cast<const float*>(frame_->extended_data[0]);
            out.insert(out.end(), left, left + frame_->nb_samples);
        }
        return out;
    }

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }

    // The strongest frequency in Hz between 50 Hz and 8 kHz (a coarse scan, then a fine one), so
    // a short gap or a coding artefact does not move it.
    static double dominantFrequency(const std::vector<float>& samples, int sampleRate) {
        auto power = [&](double hz) {
            const double w = 2 * M_PI * hz / sampleRate;
            const double k = 2 * std::cos(w);
            double s1 = 0, s2 = 0;
            for (float x : samples) {
                const double s0 = x + k * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            return s1 * s1 + s2 * s2 - k * s1 * s2;
        };
        auto best = [&](double from, double to, double step) {
            double bestHz = from, bestPower = -1;
            for (double hz = from; hz <= to; hz += step) {
                const double p = power(hz);
                if (p > bestPower) {
                    bestPower = p;
                    bestHz = hz;
                }
            }
            return bestHz;
        };
        const double coarse = best(50, 8000, 10);
        return best(coarse - 10, coarse + 10, 0.5);
    }

    static double rms(const std::vector<float>& samples) {
        double sum = 0;
        for (float s : samples)
            sum += static_cast<double>(s) * s;
        return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int sampleRate_ = 0;
    int channels_ = 0;
};

} // namespace zelto::test
