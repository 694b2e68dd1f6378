// zelto-aac-encode-cpu SECONDS: the CPU time the host's own AAC encoder (AacEncoder) takes to
// encode SECONDS of a 1 kHz tone at half scale, 48 kHz stereo, offline in one tight loop, in blocks
// of one AAC frame. The reference of the audio-stream benchmark, which plays that tone into the
// sound server while the host streams it: what the host spends per second of sound beyond this is
// the cost of capturing, batching and sending. The tone is made as the null sink carries it (16-bit
// samples), so both encode the same sound. Prints the thread's CPU seconds spent encoding and the
// bytes of AAC made.
//
// zelto-aac-encode-cpu --for SECONDS: the same tight loop, encoding the tone on and on for SECONDS
// of wall-clock time, so that it runs beside the host over the very seconds the host is measured
// and meets the same load. The encoder never waits, so a core warm from its own work is what it
// is measured on: the encoder's cost at its cheapest. Prints the CPU seconds, the bytes and the
// seconds of sound encoded.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
    const bool forWallTime = argc == 3 && std::strcmp(argv[1], "--for") == 0;
    const double seconds = argc == 2 ? std::atof(argv[1]) : forWallTime ? std::atof(argv[2]) : 0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: zelto-aac-encode-cpu SECONDS | --for SECONDS\n");
        return 2;
    }
    constexpr std::size_t kFrames = zelto::AacEncoder::kFramesPerPacket;
    zelto::AacEncoder encoder(zelto::PcmFormat{48000, 2});
    std::vector<float> block(kFrames * 2);
    // One second of the tone (whole periods, so it loops), made before anything is measured: the
    // reference is the encoder's work, not the making of the sound.
    std::vector<float> second(48000);
    for (std::size_t f = 0; f < second.size(); ++f) {
        const double v = 0.5 * std::sin(2 * M_PI * 1000 * static_cast<double>(f) / 48000.0);
        second[f] = static_cast<float>(std::round(v * 32767) / 32768);
    }
    std::size_t bytes = 0;
    std::size_t frame = 0;
    // Encodes the next block of the tone.
    auto encodeBlock = [&] {
        for (std::size_t f = 0; f < kFrames; ++f, ++frame)
            block[2 * f] = block[2 * f + 1] = second[frame % second.size()];
        for (const auto& packet : encoder.encode(zelto::PcmBuffer{{48000, 2}, block}))
            bytes += packet.size();
    };
    const double start = threadCpuSeconds();
    if (forWallTime) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
        // The clock is read once every 16 blocks (about a third of a second of sound), so
        // reading it costs nothing next to the encoding.
        while (std::chrono::steady_clock::now() < end)
            for (int b = 0; b < 16; ++b)
                encodeBlock();
    } else {
        for (auto b = static_cast<std::size_t>(seconds * 48000 / kFrames + 0.5); b > 0; --b)
            encodeBlock();
    }
    const double cpu = threadCpuSeconds() - start;
    if (forWallTime)
        std::printf("%.6f %zu %.6f\n", cpu, bytes, static_cast<double>(frame) / 48000.0);
    else
        std::printf("%.6f %zu\n", cpu, bytes);
    return 0;
}
