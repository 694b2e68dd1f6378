// Loaded (LD_PRELOAD) only into programs run under valgrind. libhwy, which the codec libraries
// pull in, measures its timer with RDTSCP in a constructor, unconditionally; on a processor that
// does not announce RDTSCP (common in virtual machines) valgrind's simulated processor has none
// and stops the program there. The timer's resolution matters only to libhwy's own benchmarks.
#include <cstdint>

namespace hwy::platform {
std::uint64_t TimerResolution() {
    return 1;
}
} // namespace hwy::platform
