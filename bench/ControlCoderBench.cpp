// Control messages decoded and encoded per second through ControlCoder, for a typical mix: a
// `hello`, an `agentEvent` update, a `serviceList` of 20 services, a `hostState` (2 displays,
// 40 windows, 30 applications with 4 KiB icons, metrics) and an `agentList` of 50 agents; and for
// a mix of small messages alone (`hello`, `agentEvent`, `stopStream`, `metrics`, `echoRequest`,
// `bye`), where the per-message cost shows. The reference, timed in the same iterations, is the
// JSON library's own parse and dump of the same bytes, so the ratios hold across machines.
// Target: decoding and encoding together at most twice the reference (encoding builds the very
// tree the reference merely dumps, so its own ratio runs higher than decoding's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp> // the reference: the library on its own
#include <string>
#include <vector>

#include "bench/BenchSamples.h"
#include "bench/BenchTable.h"
#include "kit/protocol/ControlCoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zelto;
using M = ControlMessage;

DeviceInfo device() {
    return DeviceInfo{"Ana\u2019s iPhone", "iPhone15,2", "17.4", Uuid::random()};
}

std::vector<ServiceDescriptor> services() {
    std::vector<ServiceDescriptor> out;
    for (int i = 0; i < 20; ++i) {
        ServiceDescriptor s{static_cast<std::uint16_t>(3000 + i), "node", 7000 + i};
        if (i % 2)
            s.title = "Dev server " + std::to_string(i);
        s.loopbackOnly = i % 3 == 0;
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<ControlMessage> typicalMix() {
    return {
        M::Hello{Hello{4, device(), Bytes(32, 0xA5)}},
        M::AgentEvent{AgentEvent{AgentEvent::Updated{sampleAgent(7)}}},
        M::ServiceList{services()},
        M::HostState{sampleHostState()},
        M::AgentList{sampleAgents(50)},
    };
}

std::vector<ControlMessage> smallMix() {
    return {
        M::Hello{Hello{4, device(), Bytes(32, 0xA5)}},
        M::AgentEvent{AgentEvent{AgentEvent::Updated{sampleAgent(7)}}},
        M::StopStream{7},
        M::Metrics{sampleMetrics()},
        M::EchoRequest{EchoProbe{42, 1717243200123456u, Bytes(64, 0)}},
        M::Bye{},
    };
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void runMix(const char* name, benchmark::State& state,
            const std::vector<ControlMessage>& messages) {
    std::vector<Bytes> encoded;
    std::size_t bytes = 0;
    for (const auto& m : messages) {
        encoded.push_back(ControlCoder::encode(m));
        bytes += encoded.back().size();
        if (!(ControlCoder::decode(encoded.back()) == m)) {
            state.SkipWithError("round trip changed a message");
            return;
        }
    }
    double decodeSeconds = 0, encodeSeconds = 0, parseSeconds = 0, dumpSeconds = 0;

    for (auto _ : state) {
        // Reference: the library parses the same bytes into its own tree and dumps it again.
        std::vector<nlohmann::json> trees(encoded.size());
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < encoded.size(); ++i)
            trees[i] = nlohmann::json::parse(encoded[i].begin(), encoded[i].end());
        const auto t1 = Clock::now();
        for (const auto& tree : trees) {
            std::string text = tree.dump();
            Bytes out(text.begin(), text.end()); // the coder, too, hands over a byte buffer
            benchmark::DoNotOptimize(out.data());
        }
        const auto t2 = Clock::now();
        std::vector<ControlMessage> decoded(encoded.size());
        for (std::size_t i = 0; i < encoded.size(); ++i)
            decoded[i] = ControlCoder::decode(encoded[i]);
        const auto t3 = Clock::now();
        for (const auto& m : decoded) {
            Bytes out = ControlCoder::encode(m);
            benchmark::DoNotOptimize(out.data());
        }
        const auto t4 = Clock::now();
        parseSeconds += seconds(t1 - t0);
        dumpSeconds += seconds(t2 - t1);
        decodeSeconds += seconds(t3 - t2);
        encodeSeconds += seconds(t4 - t3);
        state.SetIterationTime(seconds(t4 - t2));
    }

    const double n = static_cast<double>(state.iterations()) * static_cast<double>(messages.size());
    state.counters["decoded_per_s"] = n / decodeSeconds;
    state.counters["encoded_per_s"] = n / encodeSeconds;
    state.counters["ratio_decode_to_parse"] = decodeSeconds / parseSeconds;
    state.counters["ratio_encode_to_dump"] = encodeSeconds / dumpSeconds;
    state.counters["ratio_to_library"] =
        (decodeSeconds + encodeSeconds) / (parseSeconds + dumpSeconds);
    state.counters["mix_bytes"] = static_cast<double>(bytes);
    const double ratio = (decodeSeconds + encodeSeconds) / (parseSeconds + dumpSeconds);
    zelto::bench::Table::row(
        name,
        std::string("control coder, ") + name + ": " +
            zelto::bench::value(n / (decodeSeconds + encodeSeconds), "msg/s", 0),
        "JSON library " + zelto::bench::value(n / (parseSeconds + dumpSeconds), "msg/s", 0), ratio,
        "<= 2 (time)", ratio <= 2);
}

void BM_ControlCoderTypicalMix(benchmark::State& state) {
    runMix("typical mix", state, typicalMix());
}
BENCHMARK(BM_ControlCoderTypicalMix)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_ControlCoderSmallMessages(benchmark::State& state) {
    runMix("small messages", state, smallMix());
}
BENCHMARK(BM_ControlCoderSmallMessages)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
