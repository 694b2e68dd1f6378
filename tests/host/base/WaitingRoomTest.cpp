// Which waiting connection makes room for a newcomer, and when the newcomer itself is refused:
// sources (an IPv4 address, an IPv6 /64) hold a share each; a full share closes its own oldest; a
// full room closes one of a penalized source first, then of the source holding the most, then one
// that has not advanced, then the oldest; a penalized source with no room is refused; a connection
// that names a paired device leaves the room for that device's own slots.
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
using std::chrono::seconds;

// Keys are small numbers dressed as pointers.
WaitingRoom::Key key(std::uintptr_t n) {
    return reinterpret_cast<WaitingRoom::Key>(n);
}

const Clock::time_point t0{seconds(1000)};

// One step of a history: a connection arrives (and may advance, or name a paired device), or an
// earlier one ends before proving itself.
struct Step {
    std::uintptr_t id;
    std::string source;
    bool advanced = false;
    std::string device = {}; // names this paired device
    bool ends = false;       // `id` ends unproven (source ignored)
};

struct Case {
    const char* name;
    std::vector<Step> before; // none of them over a limit
    Step newcomer;
    bool admitted;
    std::optional<std::uintptr_t> evicted;
    Cause cause;
};

TEST(WaitingRoom, MakesRoomByClosingTheRightOne) {
    // Limits of 2 per source and 4 in all, 2 per paired device.
    const std::vector<Case> cases = {
        {"room left: nobody goes", {{1, "a"}, {2, "b"}}, {3, "c"}, true, std::nullopt, Cause::none},
        {"own share full: its oldest goes",
         {{1, "a"}, {2, "a"}, {3, "b"}},
         {4, "a"},
         true,
         1,
         Cause::sourceFull},
        {"own share full: the one without hello first",
         {{1, "a", true}, {2, "a"}, {3, "b"}},
         {4, "a"},
         true,
         2,
         Cause::sourceFull},
        {"own share full: all advanced, the oldest",
         {{1, "a", true}, {2, "a", true}},
         {3, "a"},
         true,
         1,
         Cause::sourceFull},
        {"full: the source holding the most pays, not the oldest",
         {{1, "a"}, {2, "b"}, {3, "b"}, {4, "c"}},
         {5, "d"},
         true,
         2,
         Cause::roomFull},
        {"full: among equal sources the one without hello first",
         {{1, "a", true}, {2, "a", true}, {3, "b", true}, {4, "b"}},
         {5, "c"},
         true,
         4,
         Cause::roomFull},
        {"full: among equal sources the oldest",
         {{1, "a"}, {2, "b"}, {3, "b"}, {4, "a"}},
         {5, "c"},
         true,
         1,
         Cause::roomFull},
        {"full: a penalized source pays before the one holding the most",
         {{1, "a"}, {2, "b"}, {3, "b"}, {9, "c"}, {9, "", false, {}, true}, {4, "c"}},
         {6, "e"},
         true,
         4,
         Cause::roomFull},
        {"penalized source with its share full: the newcomer is refused",
         {{1, "a"}, {9, "a"}, {9, "", false, {}, true}, {2, "a"}},
         {3, "a"},
         false,
         std::nullopt,
         Cause::penalized},
        {"penalized source with room left: taken in",
         {{1, "a"}, {9, "a"}, {9, "", false, {}, true}},
         {3, "a"},
         true,
         std::nullopt,
         Cause::none},
        {"penalized source, room full: refused, nobody else pays",
         {{1, "a"}, {9, "b"}, {9, "", false, {}, true}, {2, "c"}, {3, "c"}, {4, "d"}},
         {5, "b"},
         false,
         std::nullopt,
         Cause::penalized},
        {"a paired device's connection frees its slot in the room",
         {{1, "a"}, {2, "b"}, {3, "c", true, "phone"}, {4, "d"}},
         {5, "e"},
         true,
         std::nullopt,
         Cause::none},
        {"a paired device's connections are not closed for a full room",
         {{1, "a", true, "phone"}, {2, "b"}, {3, "b"}, {4, "c"}, {5, "c"}},
         {6, "d"},
         true,
         2,
         Cause::roomFull},
        {"a paired device's connections are not closed for their source",
         {{1, "a", true, "phone"}, {2, "a"}, {3, "a"}},
         {4, "a"},
         true,
         2,
         Cause::sourceFull},
        {"a device's slots full: its oldest goes",
         {{1, "a", true, "phone"}, {2, "b", true, "phone"}, {3, "c", true, "tablet"}},
         {4, "d", true, "phone"},
         true,
         1,
         Cause::deviceFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingRoom room({.perSource = 2, .total = 4, .perDevice = 2, .penalty = seconds(30)});
        const auto arrive = [&room](const Step& s) -> WaitingRoom::Admission {
            if (s.ends) {
                room.ended(key(s.id), t0);
                return {};
            }
            auto admission = room.admit(key(s.id), s.source, t0);
            if (s.advanced)
                room.advance(key(s.id));
            if (!s.device.empty())
                if (const auto evicted = room.vouch(key(s.id), s.device))
                    admission = {true, evicted, {}, Cause::deviceFull};
            return admission;
        };
        for (const auto& s : c.before) {
            const auto admission = arrive(s);
            ASSERT_TRUE(admission.admitted);
            ASSERT_EQ(admission.evicted, std::nullopt);
        }
        const auto admission = arrive(c.newcomer);
        EXPECT_EQ(admission.admitted, c.admitted);
        EXPECT_EQ(admission.evicted, c.evicted ? std::optional(key(*c.evicted)) : std::nullopt);
        EXPECT_EQ(admission.cause, c.cause);
        EXPECT_EQ(room.contains(key(c.newcomer.id)), c.admitted);
        if (admission.evicted) {
            EXPECT_FALSE(room.contains(*admission.evicted));
        }
        EXPECT_LE(room.size(), 4u);
        EXPECT_LE(room.fromSource(c.newcomer.source), 2u);
        EXPECT_LE(room.forDevice("phone"), 2u);
    }
}

TEST(WaitingRoom, PenaltiesExpireAndProvenConnectionsLeaveNoMark) {
    WaitingRoom room({.perSource = 1, .total = 8, .perDevice = 2, .penalty = seconds(30)});
    room.admit(key(1), "a", t0);
    room.proven(key(1));
    EXPECT_FALSE(room.penalized("a", t0));
    EXPECT_EQ(room.fromSource("a"), 0u);
    room.admit(key(2), "a", t0);
    room.ended(key(2), t0);
    room.ended(key(2), t0); // twice is harmless
    EXPECT_TRUE(room.penalized("a", t0 + seconds(29)));
    EXPECT_FALSE(room.penalized("a", t0 + seconds(30)));
    // Closing one to make room marks its source too.
    room.admit(key(3), "b", t0);
    EXPECT_EQ(room.admit(key(4), "b", t0).evicted, key(3));
    EXPECT_TRUE(room.penalized("b", t0));
    EXPECT_TRUE(room.refuses("b", t0 + seconds(1)));
    EXPECT_FALSE(room.refuses("c", t0 + seconds(1)));
    EXPECT_FALSE(room.admit(key(5), "b", t0 + seconds(1)).admitted);
    EXPECT_FALSE(room.refuses("b", t0 + seconds(31)));
    const auto later = room.admit(key(6), "b", t0 + seconds(31));
    EXPECT_TRUE(later.admitted);
    EXPECT_EQ(later.evicted, key(4));
}

// The issue this room exists for: a crowd of many sources, each holding one connection that has
// sent its hello and reconnecting as soon as it is closed, and devices arriving meanwhile.
TEST(WaitingRoom, ACrowdOfManySourcesKeepsNoDeviceOut) {
    WaitingRoom room({.perSource = 8, .total = 1024});
    std::uintptr_t next = 1;
    auto now = t0;
    std::vector<std::string> crowd;
    for (int i = 0; i < 256; ++i)
        crowd.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    for (int i = 0; i < 1000; ++i)
        crowd.push_back(sourceBlock(asio::ip::make_address("fd00::" + std::to_string(i + 1))));
    std::vector<WaitingRoom::Key> closed;
    for (const auto& source : crowd) {
        const auto admission = room.admit(key(next), source, now);
        if (admission.admitted)
            room.advance(key(next));
        ++next;
    }
    // The whole IPv6 crowd is one /64: it holds its share, no more, and is now penalized.
    EXPECT_EQ(room.size(), 256u + 8u);
    // A pairing device types its PIN for 15 s while the crowd keeps reconnecting.
    const auto pairing = key(next++);
    EXPECT_EQ(room.admit(pairing, "192.168.1.20", now).evicted, std::nullopt);
    room.advance(pairing);
    for (int round = 0; round < 15; ++round) {
        now += seconds(1);
        for (const auto& source : crowd)
            if (auto admission = room.admit(key(next++), source, now); admission.admitted)
                room.advance(key(next - 1));
    }
    EXPECT_TRUE(room.contains(pairing));
    EXPECT_LE(room.fromSource(crowd.back()), 8u);
    // A paired device returning names itself and is safe from the crowd, whatever it does.
    const auto returning = key(next++);
    room.admit(returning, "192.168.1.21", now);
    EXPECT_EQ(room.vouch(returning, "phone"), std::nullopt);
    for (int i = 0; i < 1500; ++i)
        room.admit(key(next++), "172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                   now);
    EXPECT_TRUE(room.contains(returning));
    EXPECT_EQ(room.size(), 1024u);
}

TEST(SourceBlock, CountsIPv6ByItsNetworkAndIPv4ByItsAddress) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fd00::5", "fd00::/64"},
    };
    for (const auto& [address, block] : cases)
        EXPECT_EQ(sourceBlock(asio::ip::make_address(address)), block) << address;
}

TEST(ThrottledCount, ReportsTheFirstAtOnceThenOncePerIntervalWithTheCount) {
    ThrottledCount count(seconds(60));
    EXPECT_EQ(count.note(t0), 1u);
    EXPECT_EQ(count.note(t0 + seconds(1)), std::nullopt);
    EXPECT_EQ(count.note(t0 + seconds(59)), std::nullopt);
    EXPECT_EQ(count.note(t0 + seconds(60)), 3u);
    EXPECT_EQ(count.note(t0 + seconds(200)), 1u);
}

TEST(AdmissionReport, NamesTheCauseTheCountAndTheLatestSource) {
    EXPECT_EQ(AdmissionReport::line(Cause::roomFull, 12, "authenticate", "10.0.0.9"),
              "admission: closed 12 waiting to authenticate to make room, every slot being taken "
              "(the latest from 10.0.0.9)");
    EXPECT_EQ(AdmissionReport::line(Cause::penalized, 3, "authenticate", "fd00::/64"),
              "admission: refused 3 from networks over their share whose connections end "
              "unproven (the latest from fd00::/64)");
}

} // namespace
} // namespace zelto
