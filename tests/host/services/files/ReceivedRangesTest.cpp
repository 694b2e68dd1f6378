// The bookkeeping that lets an upload hash its bytes in file order while chunks come in any order.
#include "host/services/files/ReceivedRanges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

using Range = ReceivedRanges::Range;

// Each chunk is cut to its unconfirmed part and added, as the file engine does; the result is
// what was written and what was read back, in order, then the state.
TEST(ReceivedRangesTest, ChunksInAnyOrderAreHashedOnceInFileOrder) {
    const struct {
        const char* what;
        std::uint64_t size;
        std::vector<Range> chunks;
        std::string trace; // "w" a written part, "h" hashed from the chunk, "r" read back
        std::uint64_t prefix;
        std::size_t pieces;
    } rows[] = {
        {"in order", 9, {{0, 3}, {3, 6}, {6, 9}}, "w0-3h w3-6h w6-9h", 9, 0},
        {"reversed", 9, {{6, 9}, {3, 6}, {0, 3}}, "w6-9 w3-6 w0-3h r3-9", 9, 0},
        {"a gap filled last", 9, {{0, 3}, {6, 9}, {3, 6}}, "w0-3h w6-9 w3-6h r6-9", 9, 0},
        {"the filler covers the next piece", 9, {{0, 2}, {4, 6}, {2, 7}}, "w0-2h w4-6 w2-7h", 7, 0},
        {"the filler reaches into the next piece",
         9,
         {{0, 2}, {4, 8}, {2, 5}},
         "w0-2h w4-8 w2-5h r5-8",
         8,
         0},
        {"the filler joins only the first of two pieces",
         9,
         {{5, 6}, {7, 9}, {0, 5}},
         "w5-6 w7-9 w0-5h r5-6",
         6,
         1},
        {"touching pieces merge", 9, {{3, 5}, {5, 7}, {0, 3}}, "w3-5 w5-7 w0-3h r3-7", 7, 0},
        {"overlapping pieces merge", 9, {{2, 5}, {4, 8}, {1, 3}}, "w2-5 w4-8 w1-3", 0, 1},
        {"a piece inside another", 9, {{2, 8}, {4, 5}, {0, 2}}, "w2-8 w4-5 w0-2h r2-8", 8, 0},
        {"hashed bytes are cut off a repeat", 9, {{0, 4}, {2, 6}}, "w0-4h w4-6h", 6, 0},
        {"a repeat of hashed bytes writes nothing", 9, {{0, 4}, {1, 3}, {0, 4}}, "w0-4h - -", 4, 0},
        {"empty chunks change nothing", 9, {{0, 0}, {5, 5}, {9, 9}}, "- w5-5 w9-9", 0, 0},
        {"one byte at the end of a sparse file",
         1ull << 36,
         {{(1ull << 36) - 1, 1ull << 36}},
         "w68719476735-68719476736",
         0,
         1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ReceivedRanges ranges(r.size);
        std::string trace;
        for (const auto& c : r.chunks) {
            if (!trace.empty())
                trace += ' ';
            const auto part = ranges.unconfirmedPart(c.from, c.to);
            if (!part) {
                trace += '-';
                continue;
            }
            trace += "w" + std::to_string(part->from) + "-" + std::to_string(part->to);
            if (part->from == ranges.prefix() && part->to > part->from)
                trace += 'h';
            if (const auto back = ranges.add(*part))
                trace += " r" + std::to_string(back->from) + "-" + std::to_string(back->to);
        }
        EXPECT_EQ(trace, r.trace);
        EXPECT_EQ(ranges.prefix(), r.prefix);
        EXPECT_EQ(ranges.pieces(), r.pieces);
        EXPECT_EQ(ranges.complete(), r.prefix == r.size);
    }
}

TEST(ReceivedRangesTest, AnEmptyFileIsCompleteAtOnce) {
    EXPECT_TRUE(ReceivedRanges(0).complete());
    EXPECT_FALSE(ReceivedRanges(1).complete());
}

} // namespace
} // namespace zelto
