#pragma once
// The connections a listener holds before they have proven anything (a session connection before
// it authenticates, a relayed connection before its first head is admitted), and which one makes
// room for a newcomer. A crowd of many addresses must never keep a device out, so:
//
// - Sources, not addresses, are counted: an IPv4 address alone, an IPv6 /64 network as one (see
//   sourceBlock); a source holds at most `perSource` slots. Slots are cheap (a few KiB each), so
//   the room is large: a crowd of hundreds of sources holding a slot each leaves room to spare.
// - A newcomer is taken in, and room is made by closing another: the oldest of its own source when
//   that source holds its share; when the room is full, one of a penalized source first, then of
//   the source holding the most, then one that has not advanced (a session connection that has
//   not sent its hello), then the oldest.
// - Penalties: a source whose connection ended unproven (closed, timed out, or closed to make
//   room) is penalized for `penalty`. While penalized it cannot make room: a newcomer from it is
//   refused (closed at once) when its share or the room is full. A crowd that reconnects as soon
//   as it is closed therefore stops taking turns with devices and only waits.
// - A connection that names a paired device in its hello (`vouch`) leaves the room for that
//   device's own slots, which no other source's newcomer can take: at most `perDevice` per device,
//   its oldest closed beyond. The proof is still required; a connection that only claims a device
//   and then fails is penalized like any other.
//
// A pure bookkeeping object with no socket and no clock of its own: the owner passes the time,
// closes the connections it is told to, and reports the causes it is given.
// Threads: none of its own; used only on its owner's queue.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace zelto {

class WaitingRoom {
public:
    using Key = const void*;
    using Clock = std::chrono::steady_clock;

    // How long a source stays penalized after a connection of it ended unproven.
    static constexpr std::chrono::seconds kPenalty{30};
    // Connections that name one paired device and wait for its proof.
    static constexpr std::size_t kPerDevice = 4;

    struct Limits {
        std::size_t perSource = 8;
        std::size_t total = 1024;
        std::size_t perDevice = kPerDevice;
        Clock::duration penalty = kPenalty;
    };

    // Why a connection is closed, for the owner's report.
    enum class Cause {
        none,
        sourceFull, // its source held its share and took a newer one in
        roomFull,   // the room was full and a newcomer from elsewhere came
        penalized,  // the newcomer itself: its source is penalized and has no room
        deviceFull, // its paired device's slots held their share and a newer one came
    };

    struct Admission {
        bool admitted = true;       // false: close the newcomer at once (it never entered)
        std::optional<Key> evicted; // close this one (it has already left)
        std::string evictedSource;  // where it came from
        Cause cause = Cause::none;
    };

    explicit WaitingRoom(Limits limits) : limits_(limits) {}

    // Takes in `key` from `source` (see sourceBlock) at `now`, or refuses it.
    Admission admit(Key key, const std::string& source, Clock::time_point now);
    // Whether a newcomer from `source` would be refused now (admit would refuse it): lets the
    // owner close it before spending anything on it.
    bool refuses(const std::string& source, Clock::time_point now) const;
    // The one waiting has taken its first step (it goes after those that have not).
    void advance(Key key);
    // It named the paired device `device`: it moves to that device's slots, and frees its slot in
    // the room. Returns the one to close when the device's slots were full (Cause::deviceFull).
    std::optional<Key> vouch(Key key, const std::string& device);
    // It proved itself (authenticated, admitted): it leaves without a mark on its source.
    void proven(Key key);
    // It closed before proving itself: its source is penalized from `now`. Unknown keys (already
    // proven, or closed to make room) are ignored.
    void ended(Key key, Clock::time_point now);
    // Forgets every connection and penalty.
    void clear();

    bool contains(Key key) const { return waiting_.contains(key); }
    // Connections in the room (not those in a device's slots).
    std::size_t size() const { return inRoom_; }
    std::size_t fromSource(const std::string& source) const;
    std::size_t forDevice(const std::string& device) const;
    bool penalized(const std::string& source, Clock::time_point now) const;

private:
    struct Entry {
        std::string source;
        std::string device; // empty while in the room
        std::uint64_t order = 0;
        bool advanced = false;
    };
    // The first to go among the room's connections from `source`, or from every source.
    std::optional<Key> pick(const std::string* source, Clock::time_point now) const;
    std::optional<Key> oldestOfDevice(const std::string& device) const;
    // Removes `key`, marking its source when `penalize`.
    void remove(Key key, bool penalize, Clock::time_point now);
    void penalize(const std::string& source, Clock::time_point now);

    const Limits limits_;
    std::map<Key, Entry> waiting_;
    std::size_t inRoom_ = 0;
    std::unordered_map<std::string, std::size_t> perSource_; // room connections only
    std::unordered_map<std::string, std::size_t> perDevice_;
    std::unordered_map<std::string, Clock::time_point> penalties_; // until when
    std::uint64_t nextOrder_ = 0;
};

} // namespace zelto
