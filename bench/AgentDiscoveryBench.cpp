// One discovery pass of the agent registry on a busy machine: a home folder holding 1,000
// recorded sessions (700 Claude Code transcripts in 35 projects, some of them long, and 300
// Codex session files in dated folders) while 300 more processes run. Reported: the wall time and
// CPU of the registry's first pass (both session scans, the external process scan, the list
// built and sent) against the 200 ms target, the two session scans alone, and the longest time
// the registry's queue kept a client's list request waiting while refreshes ran back to back,
// against the 50 ms target; and the external process scan alone, which runs on the registry's
// disk queue.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "bench/BenchTable.h"
#include "host/agents/ClaudeCodeDiscovery.h"
#include "host/agents/CodexDiscovery.h"
#include "host/agents/HostAgentRegistry.h"
#include "host/agents/ProcessDiscovery.h"
#include "host/agents/StandInAgents.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr int kClaudeSessions = 700;
constexpr int kClaudeProjects = 35;
constexpr int kCodexSessions = 300;
constexpr int kProcesses = 300;
constexpr double kRefreshTargetMs = 200;
constexpr double kQueueBlockTargetMs = 50;

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// CPU time of this process and its waited-for children (the tools the scans run), in ms.
double cpuMs() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    }
    return total;
}

void writeAt(const fs::path& file, const std::string& content, time_t seconds) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// The home folder of a heavy user, built once and removed at exit.
class Fixture {
public:
    Fixture() {
        char pattern[] = "/tmp/zelto-bench-home-XXXXXX";
        home_ = mkdtemp(pattern);
        const time_t base = 1'700'000'000;
        const std::string assistant =
            R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
            std::string(900, 'a') + "\"}]}}\n";
        for (int i = 0; i < kClaudeSessions; ++i) {
            const int project = i % kClaudeProjects;
            const fs::path real = home_ / "src" / ("project_" + std::to_string(project));
            fs::create_directories(real);
            std::string name = real.string();
            for (auto& ch : name)
                if (!std::isalnum(static_cast<unsigned char>(ch)))
                    ch = '-';
            char id[40];
            std::snprintf(id, sizeof id, "%08x-1111-4111-8111-%012x", i, i);
            std::string content = R"({"type":"user","message":{"role":"user","content":"Session )" +
                                  std::to_string(i) + " task\"}}\n";
            // Most transcripts are short; every tenth is a long conversation of about 1 MiB.
            const int lines = i % 10 == 0 ? 1100 : 20;
            for (int l = 0; l < lines; ++l)
                content += assistant;
            content +=
                R"({"type":"summary","summary":"Summary of session )" + std::to_string(i) + "\"}\n";
            writeAt(home_ / ".claude/projects" / name / (std::string(id) + ".jsonl"), content,
                    base + i);
        }
        const std::string instructions(6000, 'i');
        for (int i = 0; i < kCodexSessions; ++i) {
            const std::string day =
                "2026/0" + std::to_string(1 + i % 9) + "/" + std::to_string(10 + i % 18);
            const std::string meta =
                R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":"rollout-)" +
                std::to_string(i) + R"(","cwd":")" + (home_ / "src/api").string() +
                R"(","instructions":")" + instructions + "\"}}\n";
            std::string content = meta;
            for (int l = 0; l < 30; ++l)
                content += R"({"type":"response_item","payload":{"text":")" +
                           std::string(500, 'r') + "\"}}\n";
            writeAt(home_ / ".codex/sessions" / day / ("rollout-" + std::to_string(i) + ".jsonl"),
                    content, base + 500 + i);
        }
        for (int i = 0; i < kProcesses; ++i) {
            pid_t pid = 0;
            char sleepPath[] = "/bin/sleep";
            char seconds[] = "600";
            char* argv[] = {sleepPath, seconds, nullptr};
            if (posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) == 0)
                children_.push_back(pid);
        }
    }
    ~Fixture() {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    const fs::path& home() const { return home_; }

private:
    fs::path home_;
    std::vector<pid_t> children_;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::shared_ptr<HostAgentRegistry> makeRegistry(const fs::path& data,
                                                std::chrono::milliseconds interval,
                                                AgentRegistry::Broadcast broadcast = nullptr) {
    HostAgentRegistry::Options options;
    options.broadcast = std::move(broadcast);
    options.discoveryHome = fixture().home();
    options.discoveryInterval = interval;
    options.externalInterval = interval;
    return std::make_shared<HostAgentRegistry>(std::make_shared<TrustStore>(data),
                                               std::make_shared<StandInAgentCatalog>(),
                                               std::make_shared<StandInHostExtrasStore>(),
                                               std::make_shared<StandInTerminalBridge>(), options);
}

void BM_SessionScans(benchmark::State& state) {
    const auto& home = fixture().home();
    double claudeMs = 0, codexMs = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto start = SteadyClock::now();
        auto claude = ClaudeCodeDiscovery::scan(home, 200, 40);
        claudeMs = msSince(start);
        start = SteadyClock::now();
        auto codex = CodexDiscovery::scan(home, 200, 0);
        codexMs = msSince(start);
        found = claude.size() + codex.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["claude_scan_ms"] = claudeMs;
    state.counters["codex_scan_ms"] = codexMs;
    state.counters["sessions_listed"] = static_cast<double>(found);
    state.counters["ratio_vs_200ms_target"] = (claudeMs + codexMs) / kRefreshTargetMs;
    bench::Table::row("sessions", "agent session scans: " + bench::value(claudeMs + codexMs, "ms"),
                      "200 ms target", (claudeMs + codexMs) / kRefreshTargetMs, "<= 1",
                      claudeMs + codexMs <= kRefreshTargetMs);
}
BENCHMARK(BM_SessionScans)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The external process scan with the 300 extra processes running: /proc read, the rows of the
// processes on a terminal classified, and the working folders of every process found looked up. The
// registry runs it every 5 s on its disk queue, beside the session scans, so it no longer holds the
// queue that answers clients (the "queue held" measure below); it is still held to the queue's 50
// ms here, as the whole cost of one look at the machine's processes.
void BM_ProcessScan(benchmark::State& state) {
    fixture();
    double scanMs = 0, cpu = 0;
    for (auto _ : state) {
        const double cpuStart = cpuMs();
        const auto start = SteadyClock::now();
        const auto agents = ProcessDiscovery::scan({}, {});
        std::vector<std::int32_t> pids;
        pids.reserve(agents.size());
        for (const auto& a : agents)
            pids.push_back(a.pid);
        benchmark::DoNotOptimize(ProcessDiscovery::cwdByPID(pids));
        scanMs = msSince(start);
        cpu = cpuMs() - cpuStart;
    }
    state.counters["process_scan_ms"] = scanMs;
    state.counters["process_scan_cpu_ms"] = cpu;
    state.counters["ratio_vs_50ms_queue_target"] = scanMs / kQueueBlockTargetMs;
    bench::Table::row("processes", "agent process scan: " + bench::value(scanMs, "ms"),
                      "50 ms target", scanMs / kQueueBlockTargetMs, "<= 1",
                      scanMs <= kQueueBlockTargetMs);
}
BENCHMARK(BM_ProcessScan)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The registry's first pass: from start() to the agent list it sends.
void BM_RegistryFirstPass(benchmark::State& state) {
    double wallMs = 0, cpu = 0;
    std::size_t listed = 0;
    for (auto _ : state) {
        char pattern[] = "/tmp/zelto-bench-data-XXXXXX";
        const fs::path data = mkdtemp(pattern);
        std::promise<std::size_t> sent;
        std::atomic<bool> once{false};
        auto registry = makeRegistry(data, std::chrono::hours(1), [&](const ControlMessage& m) {
            if (auto list = m.as<ControlMessage::AgentList>(); list && !once.exchange(true))
                sent.set_value(list->payload.size());
        });
        const double cpuStart = cpuMs();
        const auto start = SteadyClock::now();
        registry->start();
        listed = sent.get_future().get();
        wallMs = msSince(start);
        cpu = cpuMs() - cpuStart;
        registry->stop();
        registry.reset();
        fs::remove_all(data);
    }
    state.counters["refresh_ms"] = wallMs;
    state.counters["refresh_cpu_ms"] = cpu;
    state.counters["agents_listed"] = static_cast<double>(listed);
    state.counters["ratio_vs_200ms_target"] = wallMs / kRefreshTargetMs;
    bench::Table::row("first pass", "agent registry first pass: " + bench::value(wallMs, "ms"),
                      "200 ms target", wallMs / kRefreshTargetMs, "<= 1",
                      wallMs <= kRefreshTargetMs);
}
BENCHMARK(BM_RegistryFirstPass)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Refreshes back to back (every 100 ms, both timers) while a client asks for the list every 5 ms:
// the longest wait for an answer is the longest the queue was held.
void BM_RegistryQueueBlock(benchmark::State& state) {
    double worstMs = 0, meanMs = 0;
    // Declared outside the passes: gcc 12 otherwise warns, wrongly, that the size is read after the
    // list is freed.
    std::vector<double> waits;
    for (auto _ : state) {
        char pattern[] = "/tmp/zelto-bench-data-XXXXXX";
        const fs::path data = mkdtemp(pattern);
        auto registry = makeRegistry(data, std::chrono::milliseconds(100));
        registry->start();
        waits.clear();
        const auto until = SteadyClock::now() + std::chrono::seconds(3);
        while (SteadyClock::now() < until) {
            std::promise<void> answered;
            const auto asked = SteadyClock::now();
            registry->currentList(
                [&](const std::vector<AgentDescriptor>&) { answered.set_value(); });
            answered.get_future().wait();
            waits.push_back(msSince(asked));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        registry->stop();
        registry.reset();
        fs::remove_all(data);
        worstMs = *std::max_element(waits.begin(), waits.end());
        double sum = 0;
        for (double w : waits)
            sum += w;
        meanMs = sum / static_cast<double>(waits.size());
    }
    state.counters["max_queue_block_ms"] = worstMs;
    state.counters["mean_list_wait_ms"] = meanMs;
    state.counters["ratio_vs_50ms_target"] = worstMs / kQueueBlockTargetMs;
    bench::Table::row("queue", "agent registry queue held: " + bench::value(worstMs, "ms"),
                      "50 ms target", worstMs / kQueueBlockTargetMs, "<= 1",
                      worstMs <= kQueueBlockTargetMs);
}
BENCHMARK(BM_RegistryQueueBlock)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace zelto

BENCHMARK_MAIN();
