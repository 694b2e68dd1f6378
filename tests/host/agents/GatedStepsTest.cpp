#include "host/agents/GatedSteps.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto {
namespace {

// Steps keep their order behind gates: one given with nothing held runs at once, the rest wait
// for every gate before them, and gates opened out of order let go only what nothing closed
// stands before.
TEST(GatedSteps, StepsKeepTheirOrderBehindGatesOpenedInAnyOrder) {
    GatedSteps steps;
    std::string ran;
    steps.run([&] { ran += "a"; });
    EXPECT_EQ(ran, "a") << "nothing held: at once";

    const auto first = steps.hold();
    steps.run([&] { ran += "b"; });
    const auto second = steps.hold();
    steps.run([&] { ran += "c"; });
    EXPECT_EQ(ran, "a");

    steps.open(second);
    EXPECT_EQ(ran, "a") << "the first gate still stands before both";
    steps.open(first);
    EXPECT_EQ(ran, "abc");

    steps.run([&] { ran += "d"; });
    EXPECT_EQ(ran, "abcd") << "everything let go: at once again";
    steps.open(first);
    EXPECT_EQ(ran, "abcd") << "a gate opened twice runs nothing twice";
}

} // namespace
} // namespace zelto
