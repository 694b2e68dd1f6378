/*
 * Samples CPU, memory and uptime from /proc through a replaceable file reader. CPU usage needs two
 * readings: each sample keeps the per-core tick counts of /proc/stat and compares them with the
 * previous ones, so the first sample gives 0. Missing or unparsable files leave their fields as
 * SystemMetrics sets them by default.
 */
#include "host/services/SystemMetricsSampler.h"

#include <algorithm>
#include <sstream>

#include "host/base/FileText.h"

namespace zelto {

namespace {

// The kB value of one /proc/meminfo key, in bytes.
std::optional<std::uint64_t> meminfoBytes(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Matches "Key:" at the start of a line only, so "MemTotalX:" is not taken for MemTotal;
        // "MemTotal: 16384 kB" gives 16777216.
        if (line.rfind(key + ":", 0) != 0)
            continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::uint64_t kilobytes = 0;
        if (fields >> kilobytes)
            return kilobytes * 1024;
        // A matching line without a number gives nothing, and later lines are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

SystemMetricsSampler::SystemMetricsSampler()
    : SystemMetricsSampler([](const std::string& path) { return readFileTextIfReadable(path); }) {}

SystemMetricsSampler::SystemMetricsSampler(FileReader reader) : read_(std::move(reader)) {}

std::optional<std::vector<SystemMetricsSampler::Ticks>>
SystemMetricsSampler::parseProcStat(const std::string& text) {
    std::vector<Ticks> result;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // "cpuN user nice system idle ..."; the aggregate "cpu " line is skipped.
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream fields(line);
        std::string name;
        std::uint64_t user = 0, nice = 0, system = 0, idle = 0;
        // A malformed core line discards the whole reading.
        if (!(fields >> name >> user >> nice >> system >> idle))
            return std::nullopt;
        // Stored as user, system, idle, nice, the order usageBetween indexes; each count keeps
        // only its low 32 bits.
        result.push_back(Ticks{static_cast<std::uint32_t>(user), static_cast<std::uint32_t>(system),
                               static_cast<std::uint32_t>(idle), static_cast<std::uint32_t>(nice)});
    }
    if (result.empty())
        return std::nullopt;
    return result;
}

std::optional<double> SystemMetricsSampler::usageBetween(const std::vector<Ticks>& previous,
                                                         const std::vector<Ticks>& now) {
    // A change in the number of cores, or no earlier reading, gives no value.
    if (previous.size() != now.size() || now.empty())
        return std::nullopt;
    std::uint64_t busy = 0, total = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        // Unsigned 32-bit differences: a counter that wrapped still gives what elapsed.
        const std::uint32_t user = now[i][0] - previous[i][0];
        const std::uint32_t system = now[i][1] - previous[i][1];
        const std::uint32_t idle = now[i][2] - previous[i][2];
        const std::uint32_t nice = now[i][3] - previous[i][3];
        // Example: user +60, system +20, nice +20 and idle +100 over all cores give busy 100 of
        // total 200, so 0.5. A counter going from 4294967290 to 10 counts as 16.
        busy += std::uint64_t{user} + system + nice;
        total += std::uint64_t{user} + system + nice + idle;
    }
    // No ticks elapsed: no value rather than a division by zero.
    if (total == 0)
        return std::nullopt;
    return std::clamp(static_cast<double>(busy) / static_cast<double>(total), 0.0, 1.0);
}

double SystemMetricsSampler::cpuUsage() {
    auto text = read_("/proc/stat");
    auto ticks = text ? parseProcStat(*text) : std::nullopt;
    if (!ticks)
        return 0;
    const auto usage = usageBetween(previousTicks_, *ticks);
    // Stored even when no usage came out, so the next call has a baseline.
    previousTicks_ = std::move(*ticks);
    return usage.value_or(0);
}

SystemMetrics SystemMetricsSampler::sample() {
    SystemMetrics metrics;
    metrics.cpuUsage = cpuUsage();
    if (auto meminfo = read_("/proc/meminfo")) {
        const auto total = meminfoBytes(*meminfo, "MemTotal");
        const auto available = meminfoBytes(*meminfo, "MemAvailable");
        metrics.memoryTotalBytes = total.value_or(0);
        // Used memory is total minus available, set only when both keys are present and available
        // does not exceed total.
        if (total && available && *available <= *total)
            metrics.memoryUsedBytes = *total - *available;
    }
    if (auto uptime = read_("/proc/uptime")) {
        std::istringstream fields(*uptime);
        double seconds = 0;
        // Uptime is the first number of /proc/uptime; negative or implausibly large values are
        // dropped.
        if (fields >> seconds && seconds >= 0 && seconds < 1e12)
            metrics.uptimeSeconds = seconds;
    }
    metrics.thermalState = 0;
    return metrics;
}

} // namespace zelto
