#include "host/base/DescriptorBudget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "host/base/Clock.h"

namespace zelto {

namespace {

constexpr std::size_t kAlwaysCountBelow = 8192;
// How long a limit read is trusted. Accepts come by the thousand a second and the limit is raised
// once at start, so it is not asked for on every accept; one lowered from outside the process
// (prlimit on the running host) is still seen within this time.
constexpr std::uint64_t kLimitReadForMicros = 250'000;

std::atomic<std::size_t> lastLimit{0};
std::atomic<std::uint64_t> lastLimitAt{0}; // monotonicMicros of the read; 0: never read

std::size_t readSoftLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(limit.rlim_cur);
}

void rememberLimit(std::size_t limit, std::uint64_t now) {
    lastLimit.store(limit, std::memory_order_relaxed);
    lastLimitAt.store(now == 0 ? 1 : now, std::memory_order_release);
}

std::size_t softLimit() {
    const auto now = monotonicMicros();
    const auto at = lastLimitAt.load(std::memory_order_acquire);
    if (at != 0 && now - at < kLimitReadForMicros)
        return lastLimit.load(std::memory_order_relaxed);
    const auto limit = readSoftLimit();
    rememberLimit(limit, now);
    return limit;
}

// The descriptors open now; nothing when they cannot be listed.
std::optional<std::size_t> openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count > 0 ? count - 1 : 0; // the listing's own descriptor
}

} // namespace

std::optional<std::size_t> raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return std::nullopt;
    }
    rememberLimit(readSoftLimit(), monotonicMicros());
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t withinDescriptorShare(std::size_t wanted, std::size_t share) {
    const std::size_t limit = softLimit();
    if (share == 0 || limit == static_cast<std::size_t>(-1))
        return wanted;
    return std::max<std::size_t>(1, std::min(wanted, limit / share));
}

bool descriptorsRunningLow(int newest, std::size_t reserve) {
    if (reserve == 0 || newest < 0)
        return false;
    const std::size_t limit = softLimit();
    const auto number = static_cast<std::size_t>(newest);
    if (number + reserve >= limit)
        return true; // every number below it is taken
    // Under a small limit the open ones are always counted (a listing of a few thousand is
    // cheap); under a large one, only once the numbers reach half of it.
    if (limit > kAlwaysCountBelow && number < limit / 2)
        return false;
    const auto open = openDescriptors();
    return open && *open + reserve > limit;
}

} // namespace zelto
