// What a client may make the host read, buffer and act on before and after authentication, as a
// table of decisions at the edges of each limit.
#include "host/runtime/PreAuthLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

using L = PreAuthLimits;

// Pins the three limits: kMaxRead is five bytes more than kMaxPayload, and kMaxBacklog is four
// times kMaxPayload (262144 = 4 × 65536).
TEST(PreAuthLimitsTest, TheLimitsAreOneLargestFrameAndAQuarterMiBUnsent) {
    EXPECT_EQ(L::kMaxPayload, 65536u);
    EXPECT_EQ(L::kMaxRead, 65541u);
    EXPECT_EQ(L::kMaxBacklog, 262144);
}

// readSize caps a read at kMaxRead only before authentication: room 1 << 20 (1048576) gives 65541
// before and 1048576 after, and a room already below the cap comes back unchanged.
TEST(PreAuthLimitsTest, ReadsTakeAtMostOneLargestFrameBeforeAuthentication) {
    struct Row {
        bool authenticated;
        std::size_t room;
        std::size_t read;
    };
    const std::vector<Row> rows = {
        {false, 4096, 4096},
        {false, L::kMaxRead, L::kMaxRead},
        {false, 1 << 20, L::kMaxRead},
        {true, 1 << 20, 1 << 20},
        {true, 4096, 4096},
    };
    for (const auto& row : rows)
        EXPECT_EQ(L::readSize(row.authenticated, row.room), row.read)
            << row.authenticated << " " << row.room;
}

// Before authentication only the outstanding count decides, strictly: exactly kMaxBacklog
// outstanding bytes still reads, one more waits, and backpressure is ignored. After it only
// backpressure decides, even at ten times kMaxBacklog outstanding.
TEST(PreAuthLimitsTest, ReadsWaitOnTheBacklogBeforeAndOnBackpressureAfter) {
    struct Row {
        const char* name;
        bool authenticated;
        bool backpressured;
        std::int64_t outstanding;
        bool waits;
    };
    const std::vector<Row> rows = {
        {"before, at the limit", false, false, L::kMaxBacklog, false},
        {"before, one byte over", false, false, L::kMaxBacklog + 1, true},
        {"before, backpressure alone does not count", false, true, 0, false},
        {"after, far over the early limit", true, false, 10 * L::kMaxBacklog, false},
        {"after, backpressured", true, true, 0, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(L::readsWait(row.authenticated, row.backpressured, row.outstanding), row.waits)
            << row.name;
}

// The boundary is strict: a payload of exactly kMaxPayload passes and one byte more is refused;
// after authentication no size is refused, up to 64 MiB here.
TEST(PreAuthLimitsTest, AFrameLargerThanSixtyFourKiBIsRefusedOnlyBeforeAuthentication) {
    EXPECT_FALSE(L::refuses(false, 0));
    EXPECT_FALSE(L::refuses(false, L::kMaxPayload));
    EXPECT_TRUE(L::refuses(false, L::kMaxPayload + 1));
    EXPECT_FALSE(L::refuses(true, L::kMaxPayload + 1));
    EXPECT_FALSE(L::refuses(true, 64u << 20));
}

// Before authentication only control and ping are acted on; authentication adds input and file,
// while pong, video, audio and terminal are acted on in neither state.
TEST(PreAuthLimitsTest, OnlyControlAndPingAreActedOnBeforeAuthentication) {
    struct Row {
        FrameType type;
        bool before;
        bool after;
    };
    const std::vector<Row> rows = {
        {FrameType::control, true, true}, {FrameType::ping, true, true},
        {FrameType::input, false, true},  {FrameType::file, false, true},
        {FrameType::pong, false, false},  {FrameType::video, false, false},
        {FrameType::audio, false, false}, {FrameType::terminal, false, false},
    };
    for (const auto& row : rows) {
        // Names the frame type in any failure message.
        const std::string name(frameTypeName(row.type));
        EXPECT_EQ(L::actsOn(false, row.type), row.before) << name;
        EXPECT_EQ(L::actsOn(true, row.type), row.after) << name;
    }
}

} // namespace
} // namespace zelto
