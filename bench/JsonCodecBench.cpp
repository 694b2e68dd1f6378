// Cost of the JSON codec layer over the JSON library alone. One iteration writes and reads back a
// host snapshot (2 displays, 40 windows, 30 applications with 4 KiB icons, metrics) and an agent
// list of 50 agents through the field tables; the reference, timed in the same iterations, is the
// library's own parse and dump of the same two documents. Target: at most 1.5 times the
// reference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp> // the reference: the library on its own
#include <string>
#include <vector>

#include "bench/BenchSamples.h"
#include "bench/BenchTable.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zelto;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_JsonCodecHostStateAndAgents(benchmark::State& state) {
    const HostState hostState = sampleHostState();
    const std::vector<AgentDescriptor> agents = sampleAgents(50);
    const std::string stateText = toCompactJson(hostState);
    const std::string agentsText = toCompactJson(agents);
    if (fromJson<HostState>(stateText) != hostState ||
        fromJson<std::vector<AgentDescriptor>>(agentsText) != agents) {
        state.SkipWithError("round trip changed the values");
        return;
    }
    double codecSeconds = 0, librarySeconds = 0;

    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            auto doc = nlohmann::json::parse(stateText);
            auto text = doc.dump();
            benchmark::DoNotOptimize(text.data());
            auto doc2 = nlohmann::json::parse(agentsText);
            auto text2 = doc2.dump();
            benchmark::DoNotOptimize(text2.data());
        }
        const auto t1 = Clock::now();
        {
            auto text = toCompactJson(hostState);
            auto back = fromJson<HostState>(text);
            benchmark::DoNotOptimize(back.apps.data());
            auto text2 = toCompactJson(agents);
            auto back2 = fromJson<std::vector<AgentDescriptor>>(text2);
            benchmark::DoNotOptimize(back2.data());
        }
        const auto t2 = Clock::now();
        librarySeconds += seconds(t1 - t0);
        codecSeconds += seconds(t2 - t1);
        state.SetIterationTime(seconds(t2 - t1));
    }

    const double n = static_cast<double>(state.iterations());
    state.counters["codec_us"] = codecSeconds / n * 1e6;
    state.counters["library_us"] = librarySeconds / n * 1e6;
    state.counters["ratio_to_library"] = codecSeconds / librarySeconds;
    zelto::bench::Table::row(
        "json", "JSON codec: " + zelto::bench::value(codecSeconds / n * 1e6, "us"),
        "JSON library " + zelto::bench::value(librarySeconds / n * 1e6, "us"),
        codecSeconds / librarySeconds, "<= 1.5", codecSeconds / librarySeconds <= 1.5);
    state.counters["bytes"] = static_cast<double>(stateText.size() + agentsText.size());
}
BENCHMARK(BM_JsonCodecHostStateAndAgents)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
