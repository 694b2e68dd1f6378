// Cutting a list that grows with the machine to what one control frame carries.
#include "kit/protocol/ListFit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/protocol/ControlMessage.h"

namespace zelto {
namespace {

using M = ControlMessage;

ExternalAgent fitAgent(int i, std::string command) {
    ExternalAgent a;
    a.id = Uuid::stable("agent " + std::to_string(i));
    a.pid = 1000 + i;
    a.command = std::move(command);
    a.name = "Codex";
    a.tty = "/dev/pts/" + std::to_string(i);
    return a;
}

std::size_t fittedListSize(const std::vector<ExternalAgent>& list) {
    return ControlCoder::encode(M::ExternalAgentList{list}).size();
}

// The size the cut counts with is the size the coder writes, to the byte, whatever the texts
// hold (escapes, control characters, broken UTF-8, solidi).
TEST(ListFit, CountsExactlyWhatTheCoderWrites) {
    std::vector<ExternalAgent> list;
    const std::vector<std::string> commands{"codex --model o3", "say \"hi\" \\ back/slash",
                                            std::string("a\x01\tb\n", 5),
                                            "caf\xC3\xA9 \xFF\xFE broken", ""};
    for (std::size_t n = 0; n <= commands.size(); ++n) {
        SCOPED_TRACE(n);
        const auto size = fittedListSize(list);
        EXPECT_EQ(itemsThatFit<M::ExternalAgentList>(list, size), list.size());
        if (!list.empty()) {
            EXPECT_EQ(itemsThatFit<M::ExternalAgentList>(list, size - 1), list.size() - 1);
        }
        if (n < commands.size())
            list.push_back(fitAgent(static_cast<int>(n), commands[n]));
    }
    // Not even the empty list fits: nothing.
    EXPECT_EQ(itemsThatFit<M::ExternalAgentList>(list, fittedListSize({}) - 1), 0u);
}

// A list over the limit keeps its front that fits, to the byte, and one more would not fit; the
// limit is the protocol's unless said (a whole-size case runs in the agent registry's tests).
TEST(ListFit, AListOverTheLimitKeepsTheFrontThatFits) {
    EXPECT_EQ(itemsThatFit<M::ExternalAgentList>(std::vector<ExternalAgent>{}), 0u);
    std::vector<ExternalAgent> list;
    for (int i = 0; i < 10; ++i)
        list.push_back(fitAgent(i, std::string(1000 + static_cast<std::size_t>(i) * 100, 'x')));
    EXPECT_EQ(itemsThatFit<M::ExternalAgentList>(list), list.size()) << "far under the limit";
    const auto front = [&](std::size_t n) {
        return std::vector<ExternalAgent>(list.begin(), list.begin() + static_cast<long>(n));
    };
    for (std::size_t n = 0; n < list.size(); ++n) {
        SCOPED_TRACE(n);
        // Any limit from the size of n items up to one byte short of n + 1 keeps n.
        for (const auto limit : {fittedListSize(front(n)), fittedListSize(front(n + 1)) - 1}) {
            const auto kept = itemsThatFit<M::ExternalAgentList>(list, limit);
            EXPECT_EQ(kept, n);
            EXPECT_LE(fittedListSize(front(kept)), limit);
        }
    }
}

} // namespace
} // namespace zelto
