#include "host/services/system/SystemMetricsSampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <string_view>

#include "host/base/OwnedFd.h"

namespace zelto {

namespace {

// The kB value of one /proc/meminfo key, in bytes.
std::optional<std::uint64_t> meminfoBytes(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        const auto line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':')
            continue;
        auto value = line.substr(key.size() + 1);
        value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
        std::uint64_t kilobytes = 0;
        const auto [_, error] =
            std::from_chars(value.data(), value.data() + value.size(), kilobytes);
        if (error != std::errc())
            return std::nullopt;
        return kilobytes * 1024;
    }
    return std::nullopt;
}

// The next decimal field of `text` after `at`, skipping spaces; nothing at the end of the line.
std::optional<std::uint64_t> nextNumber(std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] == ' ')
        ++at;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc())
        return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// The files the sampler reads, each kept open and read again from its start with one pread:
// the kernel makes a /proc file's text afresh whenever it is read from offset 0, so a sample
// costs one call per file instead of an open, two reads and a close.
class ProcFiles {
public:
    std::optional<std::string> read(const std::string& path) {
        auto& fd = fds_[path];
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!fd)
                fd = OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd)
                return std::nullopt;
            if (auto text = readWhole(fd.get()))
                return text;
            fd.reset(); // opened again once: the file may have been replaced
        }
        return std::nullopt;
    }

private:
    std::optional<std::string> readWhole(int fd) {
        for (;;) {
            const auto n = ::pread(fd, buffer_.data(), buffer_.size(), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::nullopt;
            }
            if (static_cast<std::size_t>(n) < buffer_.size())
                return std::string(buffer_.data(), static_cast<std::size_t>(n));
            // Filled: the text may go on; read it again whole into twice the room.
            buffer_.resize(buffer_.size() * 2);
        }
    }

    std::map<std::string, OwnedFd> fds_;
    std::vector<char> buffer_ = std::vector<char>(16384);
};

} // namespace

SystemMetricsSampler::SystemMetricsSampler()
    : SystemMetricsSampler([files = std::make_shared<ProcFiles>()](const std::string& path) {
          return files->read(path);
      }) {}

SystemMetricsSampler::SystemMetricsSampler(FileReader reader) : read_(std::move(reader)) {}

std::optional<std::vector<SystemMetricsSampler::Ticks>>
SystemMetricsSampler::parseProcStat(const std::string& text) {
    std::vector<Ticks> result;
    const std::string_view all(text);
    for (std::size_t at = 0; at < all.size();) {
        auto end = all.find('\n', at);
        if (end == std::string_view::npos)
            end = all.size();
        const auto line = all.substr(at, end - at);
        at = end + 1;
        // "cpuN user nice system idle ..."; the aggregate "cpu " line is skipped.
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
            continue;
        std::size_t field = line.find(' ');
        if (field == std::string_view::npos)
            return std::nullopt;
        std::array<std::uint64_t, 4> values{}; // user nice system idle
        for (auto& value : values) {
            const auto number = nextNumber(line, field);
            if (!number)
                return std::nullopt;
            value = *number;
        }
        const auto [user, nice, system, idle] = values;
        result.push_back(Ticks{static_cast<std::uint32_t>(user), static_cast<std::uint32_t>(system),
                               static_cast<std::uint32_t>(idle), static_cast<std::uint32_t>(nice)});
    }
    if (result.empty())
        return std::nullopt;
    return result;
}

std::optional<double> SystemMetricsSampler::usageBetween(const std::vector<Ticks>& previous,
                                                         const std::vector<Ticks>& now) {
    if (previous.size() != now.size() || now.empty())
        return std::nullopt;
    std::uint64_t busy = 0, total = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        // Unsigned 32-bit differences: a counter that wrapped still gives what elapsed.
        const std::uint32_t user = now[i][0] - previous[i][0];
        const std::uint32_t system = now[i][1] - previous[i][1];
        const std::uint32_t idle = now[i][2] - previous[i][2];
        const std::uint32_t nice = now[i][3] - previous[i][3];
        busy += std::uint64_t{user} + system + nice;
        total += std::uint64_t{user} + system + nice + idle;
    }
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
        if (total && available && *available <= *total)
            metrics.memoryUsedBytes = *total - *available;
    }
    if (auto uptime = read_("/proc/uptime")) {
        double seconds = 0;
        const auto [_, error] =
            std::from_chars(uptime->data(), uptime->data() + uptime->size(), seconds);
        if (error == std::errc() && seconds >= 0 && seconds < 1e12)
            metrics.uptimeSeconds = seconds;
    }
    metrics.thermalState = 0;
    return metrics;
}

} // namespace zelto
