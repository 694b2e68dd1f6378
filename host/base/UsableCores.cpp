/*
 * Counts the CPUs in the calling thread's affinity mask, or the machine's count when that mask
 * cannot be read.
 */
#include "host/base/UsableCores.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace zelto {

unsigned usableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    int count = 0;
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0)
        count = CPU_COUNT(&cores);
    const unsigned usable =
        count > 0 ? static_cast<unsigned>(count) : std::thread::hardware_concurrency();
    // hardware_concurrency may report 0, and the max keeps the result at least 1.
    return std::max(1u, usable);
}

} // namespace zelto
