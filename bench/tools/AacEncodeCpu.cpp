// zelto-aac-encode-cpu SECONDS: the CPU time the host's own AAC encoder (AacEncoder) takes to
// encode SECONDS of a 1 kHz tone at half scale, 48 kHz stereo, offline in one tight loop, in blocks
// of one AAC frame. The reference of the audio-stream benchmark, which plays that tone into the
// sound server while the host streams it: what the host spends per second of sound beyond this is
// the cost of capturing, batching and sending. The tone is made as the null sink carries it (16-bit
// samples), so both encode the same sound. Prints the thread's CPU seconds spent encoding.
//
// zelto-aac-encode-cpu --each-second SECONDS: the same, one second of sound in its tight loop at
// the start of each of SECONDS wall-clock seconds, so that it can run beside the host over the
// very seconds the host is measured. Prints the CPU seconds of all of them, the bytes and the
// seconds of sound encoded.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "host/media/AacEncoder.h"

namespace {

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    const bool eachSecond = argc == 3 && std::strcmp(argv[1], "--each-second") == 0;
    const double seconds = argc == 2 ? std::atof(argv[1]) : eachSecond ? std::atof(argv[2]) : 0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: zelto-aac-encode-cpu SECONDS | --each-second SECONDS\n");
        return 2;
    }
    constexpr std::size_t kFrames = zelto::AacEncoder::kFramesPerPacket;
    zelto::AacEncoder encoder(zelto::PcmFormat{48000, 2});
    std::vector<float> block(kFrames * 2);
    std::size_t bytes = 0;
    std::size_t frame = 0;
    // Encodes `count` blocks in a tight loop; the CPU seconds it took.
    auto encode = [&](std::size_t count) {
        const double start = threadCpuSeconds();
        for (std::size_t b = 0; b < count; ++b) {
            for (std::size_t f = 0; f < kFrames; ++f, ++frame) {
                const double v =
                    0.5 * std::sin(2 * M_PI * 1000 * static_cast<double>(frame) / 48000.0);
                block[2 * f] = block[2 * f + 1] = static_cast<float>(std::round(v * 32767) / 32768);
            }
            for (const auto& packet : encoder.encode(zelto::PcmBuffer{{48000, 2}, block}))
                bytes += packet.size();
        }
        return threadCpuSeconds() - start;
    };
    double cpu = 0;
    if (eachSecond) {
        const auto blocksPerSecond = static_cast<std::size_t>(48000 / kFrames + 0.5);
        const auto start = std::chrono::steady_clock::now();
        for (int s = 0; s < static_cast<int>(seconds); ++s) {
            std::this_thread::sleep_until(start + std::chrono::seconds(s));
            cpu += encode(blocksPerSecond);
        }
    } else {
        cpu = encode(static_cast<std::size_t>(seconds * 48000 / kFrames + 0.5));
    }
    if (eachSecond)
        std::printf("%.6f %zu %.6f\n", cpu, bytes, static_cast<double>(frame) / 48000.0);
    else
        std::printf("%.6f %zu\n", cpu, bytes);
    return 0;
}
