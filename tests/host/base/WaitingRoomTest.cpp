// Who waits, who is refused and who makes room: addresses a device proved itself from go first and
// are never refused; the rest hold a share per address, per IPv6 /64 and in all; every newcomer has
// a fair turn before it may be closed for room, and past it the oldest of the full share goes;
// marks come only from ending unproven (short) or a fault (longer), never from being closed for
// room, and only refuse while there is no room.
#include "host/base/WaitingRoom.h"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

#include "host/base/AdmissionReport.h"
#include "host/base/PeerAddress.h"
#include "host/base/ThrottledCount.h"

namespace zelto {
namespace {

using Clock = WaitingRoom::Clock;
using Cause = WaitingRoom::Cause;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Keys are small numbers dressed as pointers.
WaitingRoom::Key key(std::uintptr_t n) {
    // Each id becomes a distinct Key, so the same id in an arrival and a later ending step names
    // the same connection.
    return reinterpret_cast<WaitingRoom::Key>(n);
}

// Every time in these tests is t0 plus an offset.
const Clock::time_point t0{seconds(1000)};

// Two per address, three per /64, four in all, two places per proven address and three at most
// waiting from it; a 3 s turn, marks of 5 s for a fault and 1 s otherwise; no random refusals.
const WaitingRoom::Limits kSmall{.perAddress = 2,
                                 .perNetwork = 3,
                                 .total = 4,
                                 .perProvenAddress = 2,
                                 .provenAddressCeiling = 3,
                                 .fairTurn = seconds(3),
                                 .faultPenalty = seconds(5),
                                 .quietPenalty = seconds(1),
                                 .earlyDrop = 1.0};

// One step of a history: a connection arrives at `at` (entering when admitted), or an earlier one
// ends unproven (`ends`, with `fault`).
struct Step {
    // An ending step reuses the id of an earlier arrival.
    std::uintptr_t id;
    // Left empty on ending steps, because ended takes only the key.
    WaitingRoom::Source source = {};
    // The offset from t0 at which the step happens.
    milliseconds at = milliseconds(0);
    // Passed alike to admit and to enter.
    bool proven = false;
    // When set, the step calls ended instead of admit and enter.
    bool ends = false;
    // Read only on ending steps; chooses the faultPenalty mark over the quietPenalty one.
    bool fault = false;
};

// An IPv4 source has an empty network, matching what admissionSource gives for IPv4 below.
WaitingRoom::Source v4(const char* address) {
    return {address, ""};
}
// Every v6 source here shares the one /64, so perNetwork = 3 binds them before the per-address
// share does.
WaitingRoom::Source v6(const char* address) {
    return {address, "2001:db8::/64"};
}

// The expected outcome of the newcomer's admit. The cause is set even when the newcomer is
// refused.
struct Case {
    const char* name;
    std::vector<Step> before;
    Step newcomer;
    bool admitted;
    std::optional<std::uintptr_t> evicted;
    Cause cause;
};

// Each case builds a fresh room from kSmall and replays `before`, asserting that every step of it
// is admitted with no eviction. The expected outcome therefore rests on the newcomer alone.
TEST(WaitingRoom, DecidesWhoWaitsAndWhoMakesRoom) {
    // s(n) turns whole seconds into the milliseconds Step.at holds. A turn counts as spent at
    // exactly 3 s: an entry at 0 s is closed for a newcomer at 3 s, but entries at 2 s are still
    // in their turn at 4 s.
    const auto s = [](int n) { return milliseconds(n * 1000); };
    // In the /64 case, z enters at 0 s and three /64 addresses enter at 1 s. At 5 s the newcomer's
    // /64 holds 3 of its perNetwork 3, all past their turn, so key 2, the oldest of the /64, goes
    // even though key 1 is older.
    const std::vector<Case> cases = {
        {"room left: nobody goes",
         {{1, v4("a")}, {2, v4("b")}},
         {3, v4("c")},
         true,
         {},
         Cause::none},
        {"own address full, its oldest past its turn goes",
         {{1, v4("a")}, {2, v4("b")}, {3, v4("a"), s(1)}},
         {4, v4("a"), s(4)},
         true,
         1,
         Cause::addressFull},
        {"own address full, all in their turn: the newcomer is refused",
         {{1, v4("a"), s(2)}, {2, v4("a"), s(2)}},
         {3, v4("a"), s(4)},
         false,
         {},
         Cause::addressFull},
        {"a full /64 closes its own oldest, not an older one elsewhere",
         {{1, v4("z")},
          {2, v6("2001:db8::1"), s(1)},
          {3, v6("2001:db8::2"), s(1)},
          {4, v6("2001:db8::3"), s(1)}},
         {5, v6("2001:db8::4"), s(5)},
         true,
         2,
         Cause::networkFull},
        {"a full /64 in its turn refuses newcomers of the /64",
         {{1, v6("2001:db8::1")}, {2, v6("2001:db8::2")}, {3, v6("2001:db8::3")}},
         {4, v6("2001:db8::4"), s(1)},
         false,
         {},
         Cause::networkFull},
        {"a full room closes its oldest past its turn, whoever it is",
         {{1, v4("a")}, {2, v4("b"), s(1)}, {3, v4("c"), s(1)}, {4, v4("d"), s(1)}},
         {5, v4("e"), s(3)},
         true,
         1,
         Cause::roomFull},
        {"a full room in its turn refuses the newcomer",
         {{1, v4("a")}, {2, v4("b")}, {3, v4("c")}, {4, v4("d")}},
         {5, v4("e"), s(2)},
         false,
         {},
         Cause::roomFull},
        {"a proven address is never refused, the full room stays",
         {{1, v4("a")}, {2, v4("b")}, {3, v4("c")}, {4, v4("d")}},
         {5, v4("p"), s(1), true},
         true,
         {},
         Cause::none},
        {"a proven address in a crowded /64 gets in and costs the /64 nothing",
         {{1, v6("2001:db8::1")}, {2, v6("2001:db8::2")}, {3, v6("2001:db8::3")}},
         {4, v6("2001:db8::99"), s(1), true},
         true,
         {},
         Cause::none},
        {"proven ones take no slot of the room",
         {{1, v4("p"), s(0), true},
          {2, v4("q"), s(0), true},
          {3, v4("a")},
          {4, v4("b")},
          {5, v4("c")}},
         {6, v4("d"), s(1)},
         true,
         {},
         Cause::none},
        {"beyond its share a proven address closes its own oldest past its turn",
         {{1, v4("p"), s(0), true}, {2, v4("p"), s(1), true}},
         {3, v4("p"), s(3), true},
         true,
         1,
         Cause::provenAddressFull},
        {"beyond its share, all in their turn, a proven address's newcomer waits beside them",
         {{1, v4("p"), s(0), true}, {2, v4("p"), s(0), true}},
         {3, v4("p"), s(1), true},
         true,
         {},
         Cause::none},
        {"held to its ceiling, all in their turn, a proven address refuses its newcomer",
         {{1, v4("p"), s(0), true}, {2, v4("p"), s(0), true}, {3, v4("p"), s(1), true}},
         {4, v4("p"), s(2), true},
         false,
         {},
         Cause::provenAddressFull},
        {"beyond its share, its oldest past its turn goes even above the share",
         {{1, v4("p"), s(0), true}, {2, v4("p"), s(2), true}, {3, v4("p"), s(2), true}},
         {4, v4("p"), s(4), true},
         true,
         1,
         Cause::provenAddressFull},
        {"a fault marks its address: refused while its share is full",
         {{1, v4("a")}, {1, {}, s(1), false, true, true}, {2, v4("a"), s(2)}, {3, v4("a"), s(2)}},
         {4, v4("a"), s(5)},
         false,
         {},
         Cause::penalized},
        {"ending unproven without a fault marks it for a second only",
         {{1, v4("a")}, {1, {}, s(1), false, true, false}, {2, v4("a"), s(2)}, {3, v4("a"), s(2)}},
         {4, v4("a"), s(5)},
         true,
         2,
         Cause::addressFull},
        {"a mark refuses nothing while there is room",
         {{1, v4("a")}, {1, {}, s(1), false, true, true}},
         {2, v4("a"), s(2)},
         true,
         {},
         Cause::none},
        {"a proven address ignores marks of its own address",
         {{1, v4("p")},
          {1, {}, s(1), false, true, true},
          {2, v4("p"), s(1), true},
          {3, v4("p"), s(1), true}},
         {4, v4("p"), s(4), true},
         true,
         2,
         Cause::provenAddressFull},
    };
    for (const auto& c : cases) {
        // Attaches the case name to every failure raised in this iteration.
        SCOPED_TRACE(c.name);
        WaitingRoom room(kSmall);
        for (const auto& step : c.before) {
            // With a 5 s fault mark from 1 s, "a" is still marked at 5 s. Its full share (keys 2
            // and 3, entered at 2 s) is past its turn, yet the newcomer is refused as penalized.
            // The 1 s quiet mark has ended by 2 s, so key 2 is evicted instead.
            if (step.ends) {
                room.ended(key(step.id), step.fault, t0 + step.at);
                continue;
            }
            // admit only decides. The step is then placed by enter with the same source, proven
            // flag and time, the order a caller follows.
            const auto admission = room.admit(step.source, step.proven, t0 + step.at);
            ASSERT_TRUE(admission.admitted);
            ASSERT_FALSE(admission.evicted);
            room.enter(key(step.id), step.source, step.proven, t0 + step.at);
        }
        const auto& n = c.newcomer;
        // Only the newcomer is asked; it is never entered, so the room ends the case unchanged
        // apart from any eviction.
        const auto admission = room.admit(n.source, n.proven, t0 + n.at);
        EXPECT_EQ(admission.admitted, c.admitted);
        // An absent expected id means admit must name no one for eviction.
        EXPECT_EQ(admission.evicted,
                  c.evicted ? std::optional(key(*c.evicted)) : std::optional<WaitingRoom::Key>());
        EXPECT_EQ(admission.cause, c.cause);
        if (c.evicted) {
            // admit has already taken the evicted connection out of the room, before the owner
            // reports it ended.
            EXPECT_FALSE(room.contains(key(*c.evicted)));
        }
    }
}

// At 4 s, key 1 is past its 3 s turn, so a full share of "a" evicts it. Its later ended call
// leaves no mark, and proven(2) leaves none. Only key 3 ending unproven at 5 s marks "a", for the
// quiet 1 s: present at 5 s, gone at 6 s.
TEST(WaitingRoom, BeingClosedForRoomOrProvingLeavesNoMark) {
    WaitingRoom room(kSmall);
    room.enter(key(1), v4("a"), false, t0);
    room.enter(key(2), v4("a"), false, t0);
    const auto admission = room.admit(v4("a"), false, t0 + seconds(4));
    ASSERT_EQ(admission.evicted, key(1));
    room.enter(key(3), v4("a"), false, t0 + seconds(4));
    // The owner hears the evicted one close, and the other prove itself.
    room.ended(key(1), false, t0 + seconds(4));
    room.proven(key(2));
    EXPECT_FALSE(room.penalized("a", t0 + seconds(4)));
    room.ended(key(3), false, t0 + seconds(5));
    EXPECT_TRUE(room.penalized("a", t0 + seconds(5)));
    EXPECT_FALSE(room.penalized("a", t0 + seconds(6)));
    // Evicted, proven and ended connections all leave the room.
    EXPECT_EQ(room.size(), 0u);
}

// Entries at 1..6 s with a 3 s turn: at 6 s keys 1 to 3 (ages 5, 4, 3) are past, and 4 to 6 are in
// turn. Removing one from each group must adjust only the in-turn count it belongs to.
TEST(WaitingRoom, CountsWhoIsInTheirTurnThroughRemovals) {
    // Shares far above six so nothing is refused or evicted. Unset limits keep their defaults.
    WaitingRoom room({.perAddress = 100, .total = 100, .fairTurn = seconds(3), .earlyDrop = 1.0});
    for (std::uintptr_t i = 1; i <= 6; ++i)
        room.enter(key(i), v4(i % 2 ? "a" : "b"), false, t0 + seconds(i));
    EXPECT_EQ(room.inTurn(t0 + seconds(6)), 3u); // 4, 5, 6
    room.proven(key(4));                         // the first in its turn
    room.ended(key(1), false, t0 + seconds(6));  // one past it
    EXPECT_EQ(room.inTurn(t0 + seconds(6)), 2u);
    // Keys 2, 3, 5 and 6 remain. At 8 s key 5 reaches age 3, leaving only 6 in its turn.
    EXPECT_EQ(room.size(), 4u);
    EXPECT_EQ(room.inTurn(t0 + seconds(8)), 1u);
    room.ended(key(6), false, t0 + seconds(8));
    EXPECT_EQ(room.inTurn(t0 + seconds(8)), 0u);
    room.enter(key(7), v4("c"), false, t0 + seconds(9));
    EXPECT_EQ(room.inTurn(t0 + seconds(9)), 1u);
    // Odd ids came from "a" and even from "b": "a" keeps 3 and 5, and "b" keeps only 2.
    EXPECT_EQ(room.fromAddress("b"), 1u);
    EXPECT_EQ(room.fromAddress("a"), 2u);
}

TEST(WaitingRoom, RefusesAtRandomOnceMostOfTheRoomIsInItsTurn) {
    // earlyDrop 0.5 with total 100 puts the start of refusals at 50 waiting in their turn. At 75
    // the expected refusal rate is about one half, which is 1000 of 2000 tries, hence the bounds
    // 800 and 1200.
    WaitingRoom room({.perAddress = 1000, .total = 100, .fairTurn = seconds(3), .earlyDrop = 0.5});
    const auto refusals = [&](Clock::time_point now) {
        int refused = 0;
        // admit does not enter, so the room stays the same across all 2000 draws.
        for (int i = 0; i < 2000; ++i)
            if (const auto admission = room.admit(v4("x"), false, now); !admission.admitted) {
                EXPECT_EQ(admission.cause, Cause::roomCrowded);
                ++refused;
            }
        return refused;
    };
    std::uintptr_t next = 1;
    // Entered directly without admit. perAddress 1000 lets all 75 come from "a".
    for (; next <= 50; ++next)
        room.enter(key(next), v4("a"), false, t0);
    EXPECT_EQ(refusals(t0), 0);
    for (; next <= 75; ++next)
        room.enter(key(next), v4("a"), false, t0);
    // Half way from the start of refusals to a full room: about half are refused.
    const int refused = refusals(t0);
    EXPECT_GT(refused, 800);
    EXPECT_LT(refused, 1200);
    // Past their turn they may be closed for room, so nobody is refused.
    EXPECT_EQ(refusals(t0 + seconds(3)), 0);
    // A proven address is never refused.
    EXPECT_TRUE(room.admit(v4("p"), true, t0).admitted);
}

// An IPv4-mapped IPv6 address is reduced to its IPv4 form with no network. Any other IPv6 address
// keeps its full text and gains its /64 prefix with the host bits zeroed; ::1 gives ::/64.
TEST(SourceBlock, CountsIPv6ByItsNetworkAndIPv4ByItsAddress) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"192.0.2.7", "192.0.2.7", ""},
        {"::ffff:192.0.2.7", "192.0.2.7", ""},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
         "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::1", "::/64"},
        {"fd00::5", "fd00::5", "fd00::/64"},
    };
    for (const auto& [address, single, network] : cases) {
        const auto source = admissionSource(asio::ip::make_address(address));
        EXPECT_EQ(source.address, single) << address;
        EXPECT_EQ(source.network, network) << address;
    }
}

// The first note reports 1 at once. Notes at 1 s and 59 s are counted silently. At exactly 60 s
// the interval has run, and the note reports 3, this one plus the two held. By 200 s the count has
// restarted and reports 1.
TEST(ThrottledCount, ReportsTheFirstAtOnceThenOncePerIntervalWithTheCount) {
    ThrottledCount count(seconds(60));
    EXPECT_EQ(count.note(t0), 1u);
    EXPECT_EQ(count.note(t0 + seconds(1)), std::nullopt);
    EXPECT_EQ(count.note(t0 + seconds(59)), std::nullopt);
    EXPECT_EQ(count.note(t0 + seconds(60)), 3u);
    EXPECT_EQ(count.note(t0 + seconds(200)), 1u);
}

// line takes the cause, whether the newcomer was refused, the count, the action awaited and the
// latest address. refused false reads "closed N waiting to <action>". In the refused examples the
// action does not appear.
TEST(AdmissionReport, NamesTheCauseTheCountAndTheLatestAddress) {
    EXPECT_EQ(AdmissionReport::line(Cause::roomFull, false, 12, "authenticate", "10.0.0.9"),
              "admission: closed 12 waiting to authenticate past their first seconds, to make "
              "room, every slot being taken (the latest from 10.0.0.9)");
    EXPECT_EQ(AdmissionReport::line(Cause::roomFull, true, 3, "authenticate", "fd00::7"),
              "admission: refused 3 newcomer(s): every slot was taken, all within their first "
              "seconds (the latest from fd00::7)");
    EXPECT_EQ(AdmissionReport::line(Cause::penalized, true, 1, "send a request", "10.0.0.1"),
              "admission: refused 1 newcomer(s): their address failed a proof or ended unproven "
              "moments before, and had no room (the latest from 10.0.0.1)");
    // Every cause has words of its own, refused and closed.
    for (std::size_t i = 1; i < WaitingRoom::kCauses; ++i)
        for (const bool refused : {false, true})
            EXPECT_FALSE(
                AdmissionReport::line(static_cast<Cause>(i), refused, 1, "authenticate", "a")
                    .empty());
}

} // namespace
} // namespace zelto
