/*
 * Checks how the system metrics sampler turns per-processor tick counters into a busy fraction,
 * how it parses /proc/stat, and how a sampler fed by a file-reading callback reports processor,
 * memory and uptime figures. The static helpers usageBetween and parseProcStat are tried on fixed
 * input. The sampler itself is tried once over an in-memory map of /proc files and once over the
 * real ones. Between calls the sampler keeps the last tick counts it read, so each usage figure
 * covers the time since the last successful read.
 */
#include "host/services/system/SystemMetricsSampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

namespace zelto {
namespace {

using Ticks = SystemMetricsSampler::Ticks;

TEST(CpuUsage, DifferencesWrapAtTwoToTheThirtyTwo) {
    struct Case {
        const char* what;
        std::vector<Ticks> previous, now;
        std::optional<double> usage;
    };
    // Ticks hold user, system, idle and nice, and usage is busy ticks over all elapsed ticks. In
    // the half-busy case user and system each grow by 50 and idle by 100, giving 100 of 200. In
    // the wrapped case user goes from 0xFFFFFFF0 to 0x10, a difference of 32 modulo 2^32, and idle
    // goes from 0xFFFFFFFA to 0x6, a difference of 12, giving 32 of 44. No prior counts, a changed
    // processor count or zero elapsed ticks give no value.
    const Case cases[] = {
        {"half busy", {{100, 100, 200, 0}}, {{150, 150, 300, 0}}, 0.5},
        {"nice counts as busy", {{0, 0, 0, 0}}, {{10, 0, 10, 20}}, 0.75},
        {"a wrapped counter gives a small positive difference",
         {{0xFFFFFFF0u, 0, 0xFFFFFFFAu, 0}},
         {{0x10, 0, 0x6, 0}},
         32.0 / 44.0},
        {"sums over processors",
         {{0, 0, 0, 0}, {0, 0, 0, 0}},
         {{10, 0, 0, 0}, {0, 0, 30, 0}},
         0.25},
        {"no ticks elapsed", {{5, 5, 5, 5}}, {{5, 5, 5, 5}}, std::nullopt},
        {"processor count changed", {{0, 0, 0, 0}}, {{1, 1, 1, 1}, {1, 1, 1, 1}}, std::nullopt},
        {"first sample", {}, {{1, 1, 1, 1}}, std::nullopt},
        {"no processors", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto usage = SystemMetricsSampler::usageBetween(c.previous, c.now);
        ASSERT_EQ(usage.has_value(), c.usage.has_value());
        if (usage) {
            EXPECT_DOUBLE_EQ(*usage, *c.usage);
        }
    }
}

TEST(ProcStat, ReadsThePerProcessorLinesCutTo32Bits) {
    // /proc/stat lists user, nice, system, idle, and the result reorders them. Only cpuN lines are
    // kept, so the aggregate cpu line and intr are skipped. 4294967306 is 2^32 + 10, so it is cut
    // to 10.
    const auto ticks = SystemMetricsSampler::parseProcStat("cpu  1 2 3 4 5 6 7 0 0 0\n"
                                                           "cpu0 10 20 30 40 1 2 3 0 0 0\n"
                                                           "cpu1 4294967306 0 1 2 0 0 0 0 0 0\n"
                                                           "intr 1 2 3\n");
    ASSERT_TRUE(ticks);
    // user, system, idle, nice
    EXPECT_EQ(*ticks, (std::vector<Ticks>{{10, 30, 40, 20}, {10, 1, 2, 0}}));
    // Input with no per-processor line, or with too few fields on one, gives no result.
    EXPECT_FALSE(SystemMetricsSampler::parseProcStat("intr 1 2\n"));
    EXPECT_FALSE(SystemMetricsSampler::parseProcStat("cpu0 1 2\n"));
}

TEST(SystemMetricsSampler, SamplesFromProcAndNeverGivesNaN) {
    std::map<std::string, std::string> files{
        {"/proc/stat", "cpu0 100 0 0 100\n"},
        {"/proc/meminfo", "MemTotal:       16000000 kB\nMemFree:  1 kB\n"
                          "MemAvailable:   12000000 kB\n"},
        {"/proc/uptime", "12345.67 99999.00\n"},
    };
    // A path missing from the map reads as an unreadable file.
    SystemMetricsSampler sampler([&](const std::string& path) -> std::optional<std::string> {
        auto it = files.find(path);
        if (it == files.end())
            return std::nullopt;
        return it->second;
    });
    auto first = sampler.sample();
    EXPECT_EQ(first.cpuUsage, 0.0) << "the first usage is 0";
    EXPECT_EQ(first.memoryTotalBytes, 16000000ull * 1024);
    // Used memory is MemTotal minus MemAvailable: 16000000 − 12000000 = 4000000 kB, times 1024.
    // MemFree does not enter into it.
    EXPECT_EQ(first.memoryUsedBytes, 4000000ull * 1024);
    EXPECT_DOUBLE_EQ(first.uptimeSeconds, 12345.67);
    EXPECT_EQ(first.thermalState, 0);

    // Nothing elapsed: 0, not NaN.
    const auto same = sampler.sample();
    EXPECT_FALSE(std::isnan(same.cpuUsage));
    EXPECT_EQ(same.cpuUsage, 0.0);

    files["/proc/stat"] = "cpu0 130 0 0 170\n";
    // cpuUsage reads /proc/stat alone. Since 100/0/0/100, user grew by 30 and idle by 70, giving
    // 0.3, and these counts become the new previous ones.
    EXPECT_DOUBLE_EQ(sampler.cpuUsage(), 0.3);

    // Unreadable files give zeros and keep the previous counts.
    files.clear();
    const auto none = sampler.sample();
    EXPECT_EQ(none.cpuUsage, 0.0);
    EXPECT_EQ(none.memoryUsedBytes, 0u);
    EXPECT_EQ(none.memoryTotalBytes, 0u);
    EXPECT_EQ(none.uptimeSeconds, 0.0);
    files["/proc/stat"] = "cpu0 230 0 0 170\n";
    // Against the counts kept from the 0.3 reading, user grew by 100 and idle by 0, giving 1.0.
    // The failed sample in between did not reset them.
    EXPECT_DOUBLE_EQ(sampler.cpuUsage(), 1.0);
}

// The built-in reader keeps the files open: every sample must still see them as they are now.
TEST(SystemMetricsSampler, RealProcGivesSaneAndFreshValues) {
    SystemMetricsSampler sampler;
    const auto first = sampler.sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto metrics = sampler.sample();
    EXPECT_GE(metrics.cpuUsage, 0.0);
    EXPECT_LE(metrics.cpuUsage, 1.0);
    EXPECT_GT(metrics.memoryTotalBytes, 0u);
    EXPECT_LE(metrics.memoryUsedBytes, metrics.memoryTotalBytes);
    EXPECT_GT(metrics.uptimeSeconds, 0.0);
    // /proc/uptime advances in hundredths of a second, so 50 ms is enough for two fresh reads to
    // differ.
    EXPECT_GT(metrics.uptimeSeconds, first.uptimeSeconds) << "a read gave the old text again";
    // Busy for a while: the processor counters moved too, so the usage is not 0.
    const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    // The volatile counter keeps the busy loop from being optimised away, so the processor really
    // runs for 100 ms.
    for (volatile int spin = 0; std::chrono::steady_clock::now() < busyUntil;)
        spin = spin + 1;
    EXPECT_GT(sampler.cpuUsage(), 0.0);
}

} // namespace
} // namespace zelto
