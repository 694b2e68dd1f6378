#include "host/base/DescriptorBudget.h"

#include <dirent.h>
#include <sys/resource.h>

namespace zelto {

namespace {

constexpr std::size_t kAlwaysCountBelow = 8192;

std::size_t softLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(limit.rlim_cur);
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
    return static_cast<std::size_t>(limit.rlim_cur);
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
