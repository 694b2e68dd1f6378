#include "host/base/DescriptorBudget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zelto {
namespace {

// The limit is not read on every check, yet one lowered from outside while the host runs
// (prlimit, as an operator's `ulimit` would) counts within a quarter second, and so does its
// return.
TEST(DescriptorBudgetTest, ALimitChangedWhileRunningCountsSoon) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int newest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(newest, 0);
    constexpr std::size_t kReserve = 64;
    ASSERT_GT(old.rlim_cur, static_cast<rlim_t>(newest) + 4 * kReserve);
    const auto settled = std::chrono::milliseconds(300);

    EXPECT_FALSE(descriptorsRunningLow(newest, kReserve));
    rlimit lowered = old;
    lowered.rlim_cur = static_cast<rlim_t>(newest) + kReserve / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::this_thread::sleep_for(settled);
    EXPECT_TRUE(descriptorsRunningLow(newest, kReserve));

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    std::this_thread::sleep_for(settled);
    EXPECT_FALSE(descriptorsRunningLow(newest, kReserve));
    ::close(newest);
}

} // namespace
} // namespace zelto
