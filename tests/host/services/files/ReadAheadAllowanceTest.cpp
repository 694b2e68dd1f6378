#include "host/services/files/ReadAheadAllowance.h"

#include <gtest/gtest.h>

#include "host/services/files/LocalFileTransfer.h"

#include <vector>

namespace zelto {
namespace {

// Each download takes chunks until it is refused; the counts per download are what it may hold.
std::vector<std::size_t> fill(ReadAheadAllowance& allowance, std::size_t downloads,
                              std::vector<std::vector<ReadAheadAllowance::Chunk>>& held) {
    held.assign(downloads, {});
    std::vector<std::size_t> counts(downloads, 0);
    for (std::size_t d = 0; d < downloads; ++d)
        while (auto chunk = allowance.take(held[d].size())) {
            held[d].push_back(*chunk);
            ++counts[d];
        }
    return counts;
}

TEST(ReadAheadAllowance, OneDownloadReadsToItsDepthAndACrowdHoldsItsBaseAndThePoolOnly) {
    struct Case {
        const char* name;
        std::size_t downloads;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"alone: the whole depth", 1, {16}},
        {"two: the first borrows the pool", 2, {16, 1}},
        {"twenty: one each and the pool once", 20, {16, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                    1,  1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        // The host's own figures: what a crowd of downloads nobody reads holds is their sum.
        ReadAheadAllowance allowance(LocalFileTransfer::kDownloadBase,
                                     LocalFileTransfer::kDownloadDepth,
                                     LocalFileTransfer::kSharedReadAhead);
        std::vector<std::vector<ReadAheadAllowance::Chunk>> held;
        EXPECT_EQ(fill(allowance, c.downloads, held), c.expected) << c.name;
        EXPECT_EQ(allowance.borrowed(), 15u) << c.name;
    }
}

TEST(ReadAheadAllowance, HashedChunksGiveTheirPoolShareBackToWhoeverAsksNext) {
    ReadAheadAllowance allowance(2, 8, 6);
    std::vector<std::vector<ReadAheadAllowance::Chunk>> held;
    fill(allowance, 2, held);
    // The second download is refused while the first holds the pool...
    EXPECT_FALSE(allowance.take(held[1].size()));
    // ...its own base chunks need nothing from it...
    allowance.giveBack(held[1].back());
    held[1].pop_back();
    EXPECT_EQ(allowance.borrowed(), 6u);
    ASSERT_TRUE(allowance.take(held[1].size()));
    // ...and once the first download's borrowed chunks are hashed, the second may borrow them.
    for (std::size_t i = 0; i < 3; ++i) {
        allowance.giveBack(held[0].back());
        held[0].pop_back();
    }
    EXPECT_EQ(allowance.borrowed(), 3u);
    std::size_t more = 0;
    for (std::size_t inFlight = 2; auto chunk = allowance.take(inFlight); ++inFlight)
        more += chunk->borrowed ? 1 : 0;
    EXPECT_EQ(more, 3u);
}

} // namespace
} // namespace zelto
