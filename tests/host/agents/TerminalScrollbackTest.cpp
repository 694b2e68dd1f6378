// The scrollback's limit and cut point, and the alternate-screen state across reads.
#include "host/agents/TerminalScrollback.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// The limit that each append trims back to.
constexpr std::size_t kLimit = TerminalScrollback::kDefaultLimit;

// An append that passes the limit by 100 bytes cuts at the first LF or ESC at or after the excess,
// so the kept bytes begin with that mark. With no mark within reach, 4196 bytes go, whether the LF
// is absent or sits exactly at 4196, so the search stops short of that position.
TEST(TerminalScrollbackTrim, CutTable) {
    struct Case {
        std::string name;
        std::size_t total;
        std::optional<std::size_t> mark; // position of a LF in the first fill
        char markByte;
        std::size_t expectedRemoved;
    } cases[] = {
        {"first LF after the excess", kLimit + 100, 150, '\n', 150},
        {"first ESC after the excess", kLimit + 100, 300, '\x1B', 300},
        {"LF before the excess is no cut point", kLimit + 100, 50, '\n', 4196},
        {"no LF or ESC within reach", kLimit + 100, std::nullopt, 0, 4196},
        {"LF just beyond reach", kLimit + 100, 4196, '\n', 4196},
        {"at the limit nothing goes", kLimit, 10, '\n', 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A repeating alphabet holds no LF or ESC, so only the planted mark can be a cut point,
        // and any wrong offset shows in the byte comparison.
        std::string data(c.total, 'a');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        if (c.mark)
            data[*c.mark] = c.markByte;
        TerminalScrollback sb;
        sb.append(data);
        EXPECT_EQ(sb.size(), c.total - c.expectedRemoved);
        EXPECT_EQ(sb.bytes(), std::string_view(data).substr(c.expectedRemoved));
    }
}

// 400 appends of 4000 bytes, each with one LF at a shifting place. After every append, the size
// stays within the limit and, once past it, within kCutSearch below it.
TEST(TerminalScrollbackTrim, StaysWithinBoundsAcrossManyReads) {
    TerminalScrollback sb;
    std::string all;
    for (int i = 0; i < 400; ++i) {
        std::string chunk(4000, static_cast<char>('a' + i % 26));
        chunk[i % 4000] = '\n';
        sb.append(chunk);
        all += chunk;
        ASSERT_LE(sb.size(), kLimit);
        if (all.size() > kLimit) {
            ASSERT_GE(sb.size(), kLimit - TerminalScrollback::kCutSearch);
        }
        // Always the newest bytes, whole.
        ASSERT_EQ(sb.bytes(), std::string_view(all).substr(all.size() - sb.size()));
    }
    EXPECT_EQ(sb.tail(10), std::string_view(all).substr(all.size() - 10));
}

// The state follows the last 1049 or 47 set or reset seen, even when the sequence is split across
// reads or comes after reads without an escape; plain text leaves the state unchanged.
TEST(TerminalScrollbackAlternateScreen, ReadsTable) {
    struct Case {
        std::string name;
        std::vector<std::string> reads;
        bool expected;
    } cases[] = {
        {"enter", {"x\x1B[?1049hy"}, true},
        {"enter with the old sequence", {"\x1B[?47h"}, true},
        {"enter then leave in one read", {"\x1B[?1049h...\x1B[?1049l"}, false},
        {"leave then enter in one read", {"\x1B[?1049l...\x1B[?1049h"}, true},
        {"split across two reads", {"abc\x1B[?10", "49hdef"}, true},
        {"split leave", {"\x1B[?1049h", "zz\x1B[?", "1049l"}, false},
        {"leave alone", {"\x1B[?47l"}, false},
        {"nothing keeps the state", {"\x1B[?1049h", "plain text"}, true},
        {"mixed forms: later wins", {"\x1B[?47h\x1B[?1049l"}, false},
        {"reads without an escape between",
         {"\x1B[?1049h", "a plain line\r\n", "another plain line", "\x1B[?1049l"},
         false},
        {"a split sequence after reads without an escape",
         {"a plain line\r\n", "another plain line", "end\x1B[?104", "9h"},
         true},
    };
    for (const auto& c : cases) {
        // A fresh scrollback per case, so no alternate-screen state or partial sequence carries
        // over.
        TerminalScrollback sb;
        for (const auto& r : c.reads)
            sb.append(r);
        EXPECT_EQ(sb.isAlternateScreen(), c.expected) << c.name;
    }
}

} // namespace
} // namespace zelto
