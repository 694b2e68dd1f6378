#include "host/base/UsableCores.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/support/NarrowedThread.h"

namespace zelto {
namespace {

TEST(UsableCores, CountsTheCpusTheThreadMayRunOnNotTheMachines) {
    const auto allowed = test::allowedCpus();
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(usableCores(), allowed.size());
    // One CPU, two, and one short of all of them, where the caller has that many.
    for (const std::size_t narrowed : {std::size_t{1}, std::size_t{2}, allowed.size() - 1}) {
        if (narrowed == 0 || narrowed > allowed.size())
            continue;
        unsigned seen = 0;
        test::onNarrowedThread(narrowed, [&] { seen = usableCores(); });
        EXPECT_EQ(seen, narrowed);
    }
}

} // namespace
} // namespace zelto
