// Throughput of the receive path's frame cutting: a 64 MiB stream of mixed frames (payloads of
// 0 B to 64 KiB) fed to one Deframer in 512 KiB reads, as a connection reads its socket. The
// reference is memcpy of the same bytes in the same reads, timed in the same iterations, so the
// ratio holds across machines. Target: at least 0.5 of memcpy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>

#include "bench/BenchTable.h"
#include "kit/protocol/Deframer.h"

namespace {

using zelto::Bytes;
using zelto::ByteView;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamBytes = 64u << 20;
constexpr std::size_t kReadBytes = 512u << 10;
constexpr std::size_t kMaxPayload = 64u << 10;

const Bytes& mixedStream() {
    static const Bytes stream = [] {
        const zelto::FrameType types[] = {zelto::FrameType::control,  zelto::FrameType::video,
                                          zelto::FrameType::audio,    zelto::FrameType::input,
                                          zelto::FrameType::terminal, zelto::FrameType::file};
        std::mt19937 rng(20240601);
        std::uniform_int_distribution<std::size_t> size(0, kMaxPayload);
        Bytes out;
        out.reserve(kStreamBytes + kMaxPayload + zelto::kFrameHeaderSize);
        for (std::size_t i = 0; out.size() < kStreamBytes; ++i) {
            const Bytes payload(size(rng), static_cast<std::uint8_t>(i));
            const Bytes frame = zelto::encodeFrame(types[i % std::size(types)], payload);
            out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    }();
    return stream;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_DeframerMixedStream(benchmark::State& state) {
    const Bytes& stream = mixedStream();
    // Each read is copied into the same buffer, as the deframer's frames of one read are freed
    // before the next: both write to memory that stays warm in the cache.
    Bytes copyTarget(kReadBytes);
    std::memset(copyTarget.data(), 0, copyTarget.size()); // fault the pages in before timing
    double deframeSeconds = 0, memcpySeconds = 0;
    std::size_t frames = 0;

    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t at = 0; at < stream.size(); at += kReadBytes) {
            const std::size_t n = std::min(kReadBytes, stream.size() - at);
            std::memcpy(copyTarget.data(), stream.data() + at, n);
            benchmark::ClobberMemory();
        }
        const auto t1 = Clock::now();
        zelto::Deframer deframer;
        std::size_t cut = 0;
        for (std::size_t at = 0; at < stream.size(); at += kReadBytes) {
            const std::size_t n = std::min(kReadBytes, stream.size() - at);
            auto got = deframer.feed(ByteView(stream).subspan(at, n));
            cut += got.size();
            benchmark::DoNotOptimize(got.data());
        }
        const auto t2 = Clock::now();
        memcpySeconds += seconds(t1 - t0);
        deframeSeconds += seconds(t2 - t1);
        frames = cut;
        state.SetIterationTime(seconds(t2 - t1));
    }

    const double bytes =
        static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
    const double deframeRate = bytes / deframeSeconds / 1e6;
    const double memcpyRate = bytes / memcpySeconds / 1e6;
    state.counters["MB/s"] = deframeRate;
    state.counters["memcpy_MB/s"] = memcpyRate;
    state.counters["ratio_to_memcpy"] = deframeRate / memcpyRate;
    zelto::bench::Table::row("deframer", "deframer: " + zelto::bench::value(deframeRate, "MB/s", 0),
                             "memcpy " + zelto::bench::value(memcpyRate, "MB/s", 0),
                             deframeRate / memcpyRate, ">= 0.5", deframeRate / memcpyRate >= 0.5);
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_DeframerMixedStream)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
