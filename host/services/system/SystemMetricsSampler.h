#pragma once
// The host's load as `SystemMetrics`, from /proc: processor usage since the previous sample (per
// processor tick counters, which wrap at 2^32), memory in use (total minus available), total
// memory and uptime. There is no thermal pressure reading on this platform: the state is always 0
// (nominal). Never NaN: no elapsed ticks give 0. The built-in reader keeps each of the three
// files open and reads it again with one call from its start (the kernel makes the text afresh),
// so a sample costs three reads and no open or close.
//
// Threads: one queue (the host-state provider's); not thread-safe.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/models/Files.h"

namespace zelto {

class SystemMetricsSampler {
public:
    // Reads a whole file as it is now; nullopt when it cannot be read. Replaced in tests.
    using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

    // user, system, idle, nice of one processor.
    using Ticks = std::array<std::uint32_t, 4>;

    SystemMetricsSampler();
    explicit SystemMetricsSampler(FileReader reader);

    SystemMetrics sample();
    // Processor usage since the previous call (0 on the first call or when nothing elapsed).
    double cpuUsage();

    // The per-processor counters of /proc/stat (the "cpuN" lines), cut to 32 bits.
    static std::optional<std::vector<Ticks>> parseProcStat(const std::string& text);
    // busy ÷ total over every processor, each difference taken modulo 2^32; nullopt when the
    // processor count differs, there is none, or no tick elapsed.
    static std::optional<double> usageBetween(const std::vector<Ticks>& previous,
                                              const std::vector<Ticks>& now);

private:
    FileReader read_;
    std::vector<Ticks> previousTicks_;
};

} // namespace zelto
