// System audio as the host sends it: CPU spent per second of sound, and the delay from a tone
// starting in the sound server's null sink to the first AAC packet that carries it leaving the
// streamer (targets: CPU at most 1.5 times the continuous encode's, delay under 100 ms). Each
// figure comes with a reference measured in the same run: the same encoder encoding the same
// sound continuously, in a tight loop on a thread of its own over the very seconds the streamer
// is measured (CPU), and a plain PulseAudio recording of the same monitor noticing the same tone
// (delay). Needs the PulseAudio server with the sink "zelto_null" that scripts/bench.sh
// starts; without it the benchmarks report an error.
#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench/BenchTable.h"
#include "host/media/AacEncoder.h"
#include "host/media/SystemAudioStreamer.h"
#include "host/platform/linux/PulseCapture.h"
#include "kit/protocol/AudioPacket.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/support/AacProbe.h"
#include "tests/support/PulseTone.h"

namespace zelto {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSink = "zelto_null";
constexpr const char* kMonitor = "zelto_null.monitor";

// Collects the audio packets with their arrival times.
class TimingSink final : public StreamOutputSink {
public:
    void send(const ControlMessage& m) override {
        if (const auto* c = m.as<ControlMessage::AudioConfig>()) {
            std::lock_guard lock(mutex_);
            cookie_ = c->payload.magicCookie;
        }
    }
    void sendFrame(FrameType, Bytes payload, bool) override {
        std::lock_guard lock(mutex_);
        packets_.push_back({Clock::now(), AudioPacket::decode(payload).data});
        changed_.notify_all();
    }
    void sendVideo(VideoPacket, bool) override {}
    bool isBackpressured() override { return false; }

    bool waitForPackets(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return packets_.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return packets_.size();
    }
    struct Arrival {
        Clock::time_point at;
        Bytes data;
    };
    std::vector<Arrival> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    Bytes cookie() {
        std::lock_guard lock(mutex_);
        return cookie_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> packets_;
    Bytes cookie_;
};

std::set<std::string> threadIds() {
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (auto* e = readdir(dir)) {
            if (e->d_name[0] != '.')
                ids.insert(e->d_name);
        }
        closedir(dir);
    }
    return ids;
}

// CPU seconds used so far by the threads of this process that are not in `before`: those the
// streamer started (its queue, the capture's reader and whatever threads the sound server's
// client library starts for it), so no part of the capture plumbing escapes the count. The
// scheduler's own nanosecond count, not the 10 ms ticks of the thread's stat.
double newThreadsCpuSeconds(const std::set<std::string>& before) {
    double total = 0;
    for (const auto& id : threadIds()) {
        if (before.contains(id))
            continue;
        std::ifstream schedstat("/proc/self/task/" + id + "/schedstat");
        double nanoseconds = 0;
        if (schedstat >> nanoseconds) // an ended thread has no file left
            total += nanoseconds / 1e9;
    }
    return total;
}

double cpuNow() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The tone as the null sink carries it (16-bit samples), from frame `first` on: the same sound the
// streamer records, so the reference encodes what the streamer encodes.
void sinkTone(std::vector<float>& block, std::size_t first) {
    for (std::size_t f = 0; f < block.size() / 2; ++f) {
        const double v = 0.5 * std::sin(2 * M_PI * 1000 * static_cast<double>(first + f) / 48000.0);
        block[2 * f] = block[2 * f + 1] = static_cast<float>(std::round(v * 32767) / 32768);
    }
}

// The same encoder over the same sound, encoding without a pause while it is let run: an encoder
// that never waits, on a core kept warm by its own work, is the encoder at its cheapest. Its
// thread is made before the streamer's, so it is not counted as one of them.
class ContinuousEncode {
public:
    ContinuousEncode() : thread_([this] { run(); }) {}
    ~ContinuousEncode() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            running_ = false;
        }
        changed_.notify_all();
        thread_.join();
    }
    void start() {
        {
            std::lock_guard lock(mutex_);
            running_ = true;
        }
        changed_.notify_all();
    }
    // Returns once the encoding has stopped and what it spent is counted.
    void pause() {
        std::unique_lock lock(mutex_);
        running_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !encoding_; });
    }
    // CPU seconds spent and seconds of sound encoded while it ran.
    std::pair<double, double> spent() {
        std::lock_guard lock(mutex_);
        return {cpu_, static_cast<double>(frames_) / 48000.0};
    }

private:
    void run() {
        constexpr std::size_t kFrames = AacEncoder::kFramesPerPacket;
        AacEncoder encoder(PcmFormat{48000, 2});
        // One second of the tone (whole periods, so it loops), made before anything is measured:
        // the reference is the encoder's work, not the making of the sound.
        std::vector<float> second(48000 * 2);
        sinkTone(second, 0);
        std::vector<float> block(kFrames * 2);
        std::size_t encoded = 0;
        std::unique_lock lock(mutex_);
        while (!ended_) {
            changed_.wait(lock, [&] { return running_ || ended_; });
            encoding_ = running_;
            const double start = cpuNow();
            std::size_t frames = 0;
            while (running_) {
                lock.unlock();
                // 16 packets (a third of a second of sound) between looks at the flag.
                for (int i = 0; i < 16; ++i, encoded += kFrames, frames += kFrames) {
                    for (std::size_t f = 0; f < block.size(); ++f)
                        block[f] = second[(2 * encoded + f) % second.size()];
                    benchmark::DoNotOptimize(encoder.encode(PcmBuffer{{48000, 2}, block}));
                }
                lock.lock();
            }
            cpu_ += cpuNow() - start;
            frames_ += frames;
            encoding_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool encoding_ = false; // a window of encoding is under way, its CPU not yet counted
    bool ended_ = false;
    double cpu_ = 0;
    std::size_t frames_ = 0;
    std::thread thread_; // last: it starts once the rest is made
};

void BM_AudioCpuPerSecondOfSound(benchmark::State& state) {
    if (!test::PulseTone::available(kSink)) {
        state.SkipWithError("no PulseAudio server with the sink zelto_null");
        return;
    }
    // Rounds in which the streamer and the continuous encode run side by side, so a change in
    // the machine's load during the run weighs on both alike.
    constexpr int kRounds = 5;
    constexpr std::size_t kPacketsPerRound = 94; // about two seconds
    constexpr std::size_t kFramesPerPacket = AacEncoder::kFramesPerPacket;
    double streamerCpu = 0;
    std::pair<double, double> reference{0, 0}; // CPU seconds, seconds of sound
    for (auto _ : state) {
        ContinuousEncode continuous;
        // The streamer: recording, encoding and sending to one client, while a tone plays.
        test::PulseTone tone(kSink, 1000.0, 0.5, std::chrono::milliseconds(200));
        while (tone.firstWrite() == Clock::time_point{}) // the player's own threads are up
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto others = threadIds();
        auto streamer = SystemAudioStreamer::create(std::make_shared<PulseCapture>(kMonitor));
        auto sink = std::make_shared<TimingSink>();
        streamer->subscribe(sink);
        if (!sink->waitForPackets(kPacketsPerRound / 2)) {
            state.SkipWithError("no audio packets arrived");
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            const double before = newThreadsCpuSeconds(others);
            const auto from = sink->count();
            continuous.start();
            const bool arrived = sink->waitForPackets(from + kPacketsPerRound);
            continuous.pause();
            if (!arrived) {
                state.SkipWithError("the audio packets stopped");
                return;
            }
            streamerCpu += newThreadsCpuSeconds(others) - before;
        }
        streamer->unsubscribe(sink, false);
        reference = continuous.spent();
    }
    const double seconds = kRounds * kPacketsPerRound * kFramesPerPacket / 48000.0;
    const double streamerPerSecond = streamerCpu / seconds;
    const double referencePerSecond = reference.first / std::max(reference.second, 1e-9);
    const double ratio = streamerPerSecond / std::max(referencePerSecond, 1e-9);
    state.counters["streamer_cpu_ms_per_s"] = streamerPerSecond * 1000;
    state.counters["continuous_encode_cpu_ms_per_s"] = referencePerSecond * 1000;
    state.counters["ratio_vs_continuous_encode"] = ratio;
    state.counters["target_ratio"] = 1.5;
    // The encoder's own work is the bulk of what streaming needs; capture and framing should add
    // at most half as much again.
    bench::Table::row("cpu", "audio CPU: " + bench::value(streamerPerSecond * 1000, "ms/s"),
                      "same AAC encoder, continuous loop " +
                          bench::value(referencePerSecond * 1000, "ms/s"),
                      ratio, "<= 1.5", ratio <= 1.5);
}
BENCHMARK(BM_AudioCpuPerSecondOfSound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// When a tone started by `play` first shows in a plain recording of the monitor.
double rawRecordingDelayMs() {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), 480 * 8};
    int error = 0;
    pa_simple* rec = pa_simple_new(nullptr, "zelto-bench", PA_STREAM_RECORD, kMonitor, "reference",
                                   &format, nullptr, &attr, &error);
    if (!rec)
        return -1;
    std::vector<float> block(480 * 2);
    for (int i = 0; i < 20; ++i) // settle
        pa_simple_read(rec, block.data(), block.size() * sizeof(float), &error);
    std::optional<test::PulseTone> tone;
    tone.emplace(kSink, 1000.0, 0.5);
    double delay = -1;
    for (int i = 0; i < 500; ++i) {
        if (pa_simple_read(rec, block.data(), block.size() * sizeof(float), &error) < 0)
            break;
        const auto now = Clock::now();
        double peak = 0;
        for (float v : block)
            peak = std::max(peak, static_cast<double>(std::fabs(v)));
        const auto first = tone->firstWrite();
        if (peak > 0.05 && first != Clock::time_point{}) {
            delay = std::chrono::duration<double, std::milli>(now - first).count();
            break;
        }
    }
    pa_simple_free(rec);
    return delay;
}

double streamerDelayMs() {
    auto streamer = SystemAudioStreamer::create(std::make_shared<PulseCapture>(kMonitor));
    auto sink = std::make_shared<TimingSink>();
    streamer->subscribe(sink);
    if (!sink->waitForPackets(20)) // running, on silence
        return -1;
    Clock::time_point started;
    {
        test::PulseTone tone(kSink, 1000.0, 0.5);
        sink->waitForPackets(sink->count() + 20);
        started = tone.firstWrite();
    }
    streamer->unsubscribe(sink, false);
    test::AacProbe probe(sink->cookie());
    for (const auto& p : sink->packets()) {
        const auto samples = probe.decode(p.data);
        if (p.at >= started && test::AacProbe::rms(samples) > 0.05)
            return std::chrono::duration<double, std::milli>(p.at - started).count();
    }
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

void BM_ToneToFirstPacketDelay(benchmark::State& state) {
    if (!test::PulseTone::available(kSink)) {
        state.SkipWithError("no PulseAudio server with the sink zelto_null");
        return;
    }
    std::vector<double> host, raw;
    for (auto _ : state) {
        for (int trial = 0; trial < 5; ++trial) {
            raw.push_back(rawRecordingDelayMs());
            host.push_back(streamerDelayMs());
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the sink falls silent
        }
    }
    const double h = median(host), r = median(raw);
    state.counters["streamer_delay_ms"] = h;
    state.counters["raw_recording_delay_ms"] = r;
    state.counters["ratio_vs_raw_recording"] = h / std::max(r, 1e-3);
    state.counters["target_ms"] = 100;
    bench::Table::row("delay", "audio tone -> packet: " + bench::value(h, "ms"),
                      "plain recording " + bench::value(r, "ms"), h / std::max(r, 1e-3), "< 100 ms",
                      h >= 0 && h < 100);
}
BENCHMARK(BM_ToneToFirstPacketDelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace zelto

BENCHMARK_MAIN();
