// Which waiting connection makes room for a newcomer: the newcomer is always kept; its own
// address pays when it holds its share, the address holding the most pays when the room is full,
// and one that has not advanced goes before one that has, then the oldest.
#include "host/base/WaitingRoom.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelto {
namespace {

// Keys are small numbers dressed as pointers.
WaitingRoom::Key key(std::uintptr_t n) {
    return reinterpret_cast<WaitingRoom::Key>(n);
}

struct Arrival {
    std::uintptr_t id;
    std::string peer;
    bool advanced = false;
};

struct Case {
    const char* name;
    std::vector<Arrival> before; // admitted in this order, none of them over a limit
    Arrival newcomer;
    std::optional<std::uintptr_t> evicted;
};

TEST(WaitingRoom, MakesRoomByClosingTheRightOne) {
    // Limits of 2 per address and 4 in all.
    const std::vector<Case> cases = {
        {"room left: nobody goes", {{1, "a"}, {2, "b"}}, {3, "c"}, std::nullopt},
        {"own share full: its oldest goes", {{1, "a"}, {2, "a"}, {3, "b"}}, {4, "a"}, 1},
        {"own share full: the one without hello first",
         {{1, "a", true}, {2, "a"}, {3, "b"}},
         {4, "a"},
         2},
        {"own share full: all advanced, the oldest", {{1, "a", true}, {2, "a", true}}, {3, "a"}, 1},
        {"full: the address holding the most pays, not the oldest",
         {{1, "a"}, {2, "b"}, {3, "b"}, {4, "c"}},
         {5, "d"},
         2},
        {"full: among equal addresses the one without hello first",
         {{1, "a", true}, {2, "a", true}, {3, "b", true}, {4, "b"}},
         {5, "c"},
         4},
        {"full: among equal addresses the oldest",
         {{1, "a"}, {2, "b"}, {3, "b"}, {4, "a"}},
         {5, "c"},
         1},
        {"full from the newcomer's own address at its share",
         {{1, "a"}, {2, "a"}, {3, "b"}, {4, "c"}},
         {5, "a"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingRoom room(2, 4);
        for (const auto& a : c.before) {
            ASSERT_EQ(room.admit(key(a.id), a.peer), std::nullopt);
            if (a.advanced)
                room.advance(key(a.id));
        }
        const auto evicted = room.admit(key(c.newcomer.id), c.newcomer.peer);
        EXPECT_EQ(evicted, c.evicted ? std::optional(key(*c.evicted)) : std::nullopt);
        EXPECT_TRUE(room.contains(key(c.newcomer.id)));
        if (evicted) {
            EXPECT_FALSE(room.contains(*evicted));
        }
        EXPECT_LE(room.size(), 4u);
        EXPECT_LE(room.fromPeer(c.newcomer.peer), 2u);
    }
}

TEST(WaitingRoom, ACrowdOnlyEvictsItselfAndThoseWhoLeaveFreeTheirSlots) {
    WaitingRoom room(8, 64);
    // Eight addresses fill every slot, then a crowd from a hundred more keeps arriving.
    std::uintptr_t next = 1;
    for (int peer = 0; peer < 8; ++peer)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(room.admit(key(next++), "crowd" + std::to_string(peer)), std::nullopt);
    for (int i = 0; i < 300; ++i)
        EXPECT_TRUE(room.admit(key(next++), "more" + std::to_string(i % 100)).has_value());
    EXPECT_EQ(room.size(), 64u);
    // A device arriving now is kept, and stays kept while it types its PIN.
    const auto device = key(next++);
    EXPECT_TRUE(room.admit(device, "phone").has_value());
    room.advance(device);
    for (int i = 0; i < 300; ++i)
        room.admit(key(next++), "more" + std::to_string(i % 100));
    EXPECT_TRUE(room.contains(device));
    room.leave(device);
    room.leave(device); // twice is harmless
    EXPECT_EQ(room.fromPeer("phone"), 0u);
    EXPECT_EQ(room.size(), 63u);
}

} // namespace
} // namespace zelto
