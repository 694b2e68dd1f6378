#pragma once
// The connections a listener holds before they have proven anything (a session connection before
// it authenticates, a relayed connection before its first head is admitted), and who makes room
// for whom. Only a proof earns anything: a step that costs a peer nothing (saying hello, naming a
// device, sending bytes at all) earns no rank, so a crowd cannot buy one. The rules:
//
// - Proven addresses go first. The owner says whether a newcomer comes from an address that
//   proved a device recently (see ProvenAddresses). Such a newcomer is never refused for the room
//   and never closed for an unproven one; it waits outside the room's limits. Its address keeps
//   `perProvenAddress` places: beyond them, its own oldest past its turn is closed for it. Others
//   sharing the address (one router, one machine) cannot hold it by keeping its places young:
//   while every place is in its turn the newcomer waits beside them, up to
//   `provenAddressCeiling` from the address, and only beyond that is it refused.
// - Everyone else shares the room, counted per address (an IPv4 address, an IPv6 address) at most
//   `perAddress`, per IPv6 /64 at most `perNetwork`, and `total` in all. A crowded /64 thereby
//   costs only its unproven addresses anything.
// - Fair turns. Every newcomer has `fairTurn` to prove itself before it may be closed for room.
//   Past its turn, the oldest of the address, network or room that is full is closed for the
//   newcomer. When none is past its turn the newcomer is refused. Before the room is full,
//   newcomers are already refused at random once more than `earlyDrop` of it holds connections
//   in their turn, rising to all at full, so a crowd cannot time its connections to take every
//   slot that frees.
// - Penalties only for faults. A connection that failed a proof or broke the protocol marks its
//   address for `faultPenalty`; one that ended unproven otherwise (closed, timed out) for
//   `quietPenalty`; one closed for room not at all. A marked address is refused while its
//   address, network or the room is full. Proven addresses are never marked.
//
// A pure bookkeeping object with no socket and no clock of its own: the owner passes the time,
// closes the connections it is told to, and reports the causes it is given. Randomness comes
// from a generator seeded by the owner.
// Threads: none of its own; used only on its owner's queue.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

namespace zelto {

class WaitingRoom {
public:
    using Key = const void*;
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t perAddress = 8;
        std::size_t perNetwork = 256;
        std::size_t total = 4096;
        std::size_t perProvenAddress = 8;
        std::size_t provenAddressCeiling = 64;
        Clock::duration fairTurn = std::chrono::seconds(3);
        Clock::duration faultPenalty = std::chrono::seconds(5);
        Clock::duration quietPenalty = std::chrono::seconds(1);
        // The share of the room in their turn above which newcomers are refused at random.
        double earlyDrop = 0.75;
        std::uint64_t seed = 1;
    };

    // Where a connection comes from: its address as text, and for IPv6 its /64 (empty for IPv4).
    struct Source {
        std::string address;
        std::string network;
    };

    // Why a connection was refused or closed, for the owner's report.
    enum class Cause {
        none,
        addressFull,      // its address held its share, none past its turn / the oldest closed
        networkFull,      // the same for its IPv6 /64
        roomFull,         // the same for the whole room
        roomCrowded,      // refused at random: most of the room is in its turn
        penalized,        // refused: its address is marked and has no room
        provenAddressFull // a proven address held its share: its oldest closed, or (held to its
                          // ceiling, all in their turn) refused
    };
    static constexpr std::size_t kCauses = 7;

    struct Admission {
        bool admitted = true;       // false: close the newcomer at once (it never entered)
        std::optional<Key> evicted; // close this one (it has already left the room)
        std::string evictedAddress; // where it came from
        Cause cause = Cause::none;  // why the newcomer was refused, or the other one closed
    };

    explicit WaitingRoom(Limits limits) : limits_(limits), random_(limits.seed) {}
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    // Decides on a newcomer from `source` at `now`, making room when it is let in (the evicted
    // one has then left). When admitted, the owner calls enter with the same arguments next.
    Admission admit(const Source& source, bool proven, Clock::time_point now);
    void enter(Key key, const Source& source, bool proven, Clock::time_point now);
    // It proved itself (authenticated, admitted): it leaves without a mark.
    void proven(Key key);
    // It closed before proving itself; `fault` when it failed a proof or broke the protocol.
    // Unknown keys (already proven, or closed for room) are ignored.
    void ended(Key key, bool fault, Clock::time_point now);
    // Forgets every connection and mark.
    void clear();
    // Changes how many unproven connections the room holds in all (at least one); a room above it
    // shrinks as newcomers come, by the same rules as a full one.
    void setTotal(std::size_t total) { limits_.total = std::max<std::size_t>(total, 1); }
    std::size_t total() const { return limits_.total; }

    bool contains(Key key) const { return entries_.contains(key); }
    // Unproven connections in the room, and those of them still in their turn.
    std::size_t size() const { return byAge_.size(); }
    std::size_t inTurn(Clock::time_point now);
    std::size_t fromAddress(const std::string& address) const;
    std::size_t fromNetwork(const std::string& network) const;
    std::size_t waitingProven() const { return provenCount_; }
    bool penalized(const std::string& address, Clock::time_point now) const;
    // Forgets the marks that have expired by `now`, and the room they took: marks made while a
    // crowd left would otherwise stay until the map is full, each among the crowd's freed memory.
    void forgetExpiredMarks(Clock::time_point now);

private:
    // Oldest first: the time it entered, then the order of entry.
    using Age = std::pair<Clock::time_point, std::uint64_t>;
    struct Entry {
        Source source;
        Age age;
        bool proven = false;
    };
    // Past-turn bookkeeping: byAge_ entries before turnStart_ are past their turn.
    void advanceTurn(Clock::time_point now);
    // Evicts the oldest of `ages` when it is past its turn.
    std::optional<Key> evictOldest(const std::map<Age, Key>& ages, Clock::time_point now);
    bool pastTurn(const Age& age, Clock::time_point now) const;
    void remove(Key key);
    void mark(const std::string& address, Clock::duration penalty, Clock::time_point now);

    Limits limits_;
    std::mt19937_64 random_;
    std::unordered_map<Key, Entry> entries_;
    // Unproven only.
    std::map<Age, Key> byAge_;
    std::map<Age, Key>::iterator turnStart_ = byAge_.end();
    std::size_t pastTurn_ = 0;
    std::unordered_map<std::string, std::map<Age, Key>> byAddress_;
    std::unordered_map<std::string, std::map<Age, Key>> byNetwork_;
    // Proven only.
    std::unordered_map<std::string, std::map<Age, Key>> provenByAddress_;
    std::size_t provenCount_ = 0;
    std::unordered_map<std::string, Clock::time_point> marks_; // until when
    std::uint64_t nextOrder_ = 0;
};

} // namespace zelto
