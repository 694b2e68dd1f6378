// Cost of the JSON codec layer over the JSON library alone. One iteration writes and reads back a
// host snapshot (2 displays, 40 windows, 30 applications with 4 KiB icons, metrics) and an agent
// list of 50 agents through the field tables; the reference, timed in the same iterations, is the
// library's own parse and dump of the same two documents. Target: at most 1.5 times the
// reference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp> // the reference: the library on its own
#include <random>

#include "kit/models/Models.h"

namespace zelto {

// The host snapshot's shape, declared here with the same field table the handshake record uses.
struct BenchHostState {
    std::vector<DisplayInfo> displays;
    std::vector<WindowInfo> windows;
    std::vector<RunningAppInfo> apps;
    SystemMetrics metrics;
};
ZELTO_RECORD(BenchHostState, displays, windows, apps, metrics)

} // namespace zelto

namespace {

using Clock = std::chrono::steady_clock;
using namespace zelto;

BenchHostState makeHostState() {
    std::mt19937 rng(20240601);
    BenchHostState s;
    s.displays = {DisplayInfo{1, "Built-in Retina Display", 3024, 1964, 2.0, true},
                  DisplayInfo{2, "DELL U2720Q", 3840, 2160, 1.5, false}};
    for (std::uint32_t i = 0; i < 40; ++i) {
        WindowInfo w;
        w.id = 1000 + i * 17;
        w.title = "Document " + std::to_string(i) + " \u2014 edited \u00e9t\u00e9 notes.txt";
        if (i % 4 != 0)
            w.appBundleID = "com.example.app" + std::to_string(i % 30);
        w.appName = "Example App " + std::to_string(i % 30);
        w.frame = Rect{-800.0 + i * 37.5, 25.0 + i * 11, 640.0 + i, 480.25};
        w.isOnScreen = i % 3 != 0;
        s.windows.push_back(std::move(w));
    }
    for (std::int32_t i = 0; i < 30; ++i) {
        Bytes icon(4096);
        for (auto& b : icon)
            b = static_cast<std::uint8_t>(rng());
        s.apps.push_back(RunningAppInfo{"com.example.app" + std::to_string(i),
                                        "Example App " + std::to_string(i), 400 + i, i % 5,
                                        std::move(icon)});
    }
    s.metrics = SystemMetrics{0.4375, 12884901888u, 17179869184u, 864123.75, 1};
    return s;
}

std::vector<AgentDescriptor> makeAgents() {
    std::vector<AgentDescriptor> agents;
    for (int i = 0; i < 50; ++i) {
        AgentDescriptor a{Uuid::random(), i % 2 ? AgentKind::pty : AgentKind::claudeCode,
                          "agent " + std::to_string(i), "~/src/project-" + std::to_string(i),
                          AgentStatus::running};
        a.pid = 20000 + i;
        if (i % 5 == 0)
            a.url = Url::parse("http://127.0.0.1:" + std::to_string(3000 + i) + "/");
        a.lastActivity = Date{1700000000.0 + i * 0.125};
        a.preview =
            "Running the test suite and fixing the failures it reports, step " + std::to_string(i);
        a.tool = i % 3 ? AgentTool::claude : AgentTool::codex;
        a.projectPath = "/home/user/src/project-" + std::to_string(i);
        agents.push_back(std::move(a));
    }
    return agents;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_JsonCodecHostStateAndAgents(benchmark::State& state) {
    const BenchHostState hostState = makeHostState();
    const std::vector<AgentDescriptor> agents = makeAgents();
    const std::string stateText = toCompactJson(hostState);
    const std::string agentsText = toCompactJson(agents);
    if (fromJson<BenchHostState>(stateText) != hostState ||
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
            auto back = fromJson<BenchHostState>(text);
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
    state.counters["bytes"] = static_cast<double>(stateText.size() + agentsText.size());
}
BENCHMARK(BM_JsonCodecHostStateAndAgents)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
