#pragma once
// A steady sine tone played into a PulseAudio sink from a thread of its own, for the tests and
// benchmarks of system-audio capture. Also says whether a sound server with that sink answers.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace zelto::test {

class PulseTone {
public:
    // Whether a playback stream to `sink` can be opened now.
    static bool available(const std::string& sink) {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
        int error = 0;
        pa_simple* s = pa_simple_new(nullptr, "zelto-test", PA_STREAM_PLAYBACK, sink.c_str(),
                                     "probe", &format, nullptr, nullptr, &error);
        if (!s)
            return false;
        pa_simple_free(s);
        return true;
    }

    // Plays `hz` at amplitude `level` into `sink` until destroyed, in blocks of 5 ms. The server
    // keeps `buffer` of it ahead: short keeps the sound close to the moment it is written, long
    // rides over a busy machine without gaps.
    PulseTone(const std::string& sink, double hz, double level = 0.5,
              std::chrono::milliseconds buffer = std::chrono::milliseconds(20)) {
        thread_ = std::thread([this, sink, hz, level, buffer] { play(sink, hz, level, buffer); });
    }
    ~PulseTone() {
        stop_ = true;
        thread_.join();
    }
    PulseTone(const PulseTone&) = delete;
    PulseTone& operator=(const PulseTone&) = delete;

    // When the first block of tone was handed to the server (zero time until then).
    std::chrono::steady_clock::time_point firstWrite() const { return first_.load(); }

private:
    void play(const std::string& sink, double hz, double level, std::chrono::milliseconds buffer) {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(48 * 8 * buffer.count());
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        pa_simple* s = pa_simple_new(nullptr, "zelto-test", PA_STREAM_PLAYBACK, sink.c_str(),
                                     "tone", &format, nullptr, &attr, &error);
        if (!s)
            return;
        constexpr std::size_t kFrames = 240; // 5 ms
        std::vector<float> block(kFrames * 2);
        std::size_t n = 0;
        while (!stop_) {
            for (std::size_t i = 0; i < kFrames; ++i, ++n) {
                const auto v = static_cast<float>(
                    level * std::sin(2 * M_PI * hz * static_cast<double>(n) / 48000));
                block[2 * i] = block[2 * i + 1] = v;
            }
            if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &error) < 0)
                break;
            if (first_.load() == std::chrono::steady_clock::time_point{})
                first_ = std::chrono::steady_clock::now();
        }
        pa_simple_drain(s, &error);
        pa_simple_free(s);
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::chrono::steady_clock::time_point> first_{};
    std::thread thread_;
};

} // namespace zelto::test
