// The I/O pool's size: a lane ("zelto.io" thread) for each core the process may run on, so a host
// pinned to a few cores (taskset, a container's CPU set) does not start one for every core of the
// machine.
#include "host/base/IoPool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "host/base/SerialQueue.h"
#include "tests/support/Eventually.h"

namespace zelto {
namespace {

unsigned poolThreads() {
    unsigned count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (entry->d_name[0] != '.' && std::getline(comm, name) && name == "zelto.io")
            ++count;
    }
    ::closedir(dir);
    return count;
}

std::vector<int> usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cores.push_back(cpu);
    return cores;
}

TEST(IoPool, ALanePerCoreThisProcessMayRunOn) {
    SerialQueue queue("zelto.test.lanes", SerialQueue::Kind::pooled);
    queue.sync([] {});
    const auto cores = static_cast<unsigned>(usableCores().size());
    const auto lanes = std::max(2u, cores);
    // Each lane's thread names itself as it starts: every one is named soon, and no more come.
    EXPECT_TRUE(test::eventually([&] { return poolThreads() >= lanes; }));
    EXPECT_TRUE(test::staysFalse([&] { return poolThreads() > lanes; }));
    EXPECT_EQ(poolThreads(), lanes) << cores << " usable cores";
}

// The test above again, in this program started afresh on one core and on three of the cores it
// may use, as `taskset -c` starts a host.
TEST(IoPool, APinnedProcessMakesLanesForItsCoresOnly) {
    const auto cores = usableCores();
    ASSERT_FALSE(cores.empty());
    for (const std::size_t pinned : {std::size_t{1}, std::size_t{3}}) {
        if (pinned > cores.size())
            continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < pinned; ++i)
            CPU_SET(cores[i], &set);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::sched_setaffinity(0, sizeof set, &set) != 0)
                ::_exit(126);
            ::execl("/proc/self/exe", "test_host_base",
                    "--gtest_filter=IoPool.ALanePerCoreThisProcessMayRunOn", nullptr);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "pinned to " << pinned << " core(s)";
    }
}

} // namespace
} // namespace zelto
