#pragma once
// Runs work on a thread of its own whose CPU affinity is narrowed to the first few CPUs the
// caller may run on, as `taskset -c` or a container's CPU set narrows a whole host; threads the
// work starts inherit the narrowed set. Tests only.
//
// Threads: `allowedCpus` and `onNarrowedThread` from any thread; the work runs on the new thread
// and the call waits for it.
#include <sched.h>

#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelto::test {

// The CPUs the calling thread may run on, in order.
inline std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

// Runs `work` on a new thread allowed only the caller's first `count` CPUs; throws when the
// caller has fewer or the affinity cannot be set.
template <class Work> void onNarrowedThread(std::size_t count, Work work) {
    const auto cpus = allowedCpus();
    if (count == 0 || count > cpus.size())
        throw std::invalid_argument("fewer CPUs allowed than asked for");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < count; ++i)
        CPU_SET(cpus[i], &set);
    bool narrowed = false;
    std::thread thread([&] {
        narrowed = ::sched_setaffinity(0, sizeof set, &set) == 0;
        if (narrowed)
            work();
    });
    thread.join();
    if (!narrowed)
        throw std::runtime_error("sched_setaffinity failed");
}

} // namespace zelto::test
