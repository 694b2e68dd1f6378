#pragma once
// The connections a listener holds before they have proven anything (a session connection before
// it authenticates, a relayed connection before its first head is admitted), with their limits per
// peer address and in all. A crowd that fills the room must never keep a newcomer out: room is
// made by closing one of those already waiting, never by refusing the one that just arrived, so a
// crowd holding every slot can only make its own members take turns.
//
// Which one goes: when the newcomer's address already holds its share, that address's own; when
// the room is full, one of the address holding the most (a crowd from few addresses pays first).
// Among those, one that has not yet advanced (a session connection that has not sent its hello)
// goes before one that has (someone may be typing a PIN), then the oldest.
//
// A pure bookkeeping object with no socket: the owner closes the connection it is told to.
// Threads: none of its own; used only on its owner's queue.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zelto {

class WaitingRoom {
public:
    using Key = const void*;

    WaitingRoom(std::size_t perPeer, std::size_t total) : perPeer_(perPeer), total_(total) {}

    // Takes in `key` from `peer` (an address without port); returns the one to close to make room
    // for it, if one must go. The returned one has already left the room.
    std::optional<Key> admit(Key key, const std::string& peer);
    // The one waiting has taken its first step (it goes after those that have not).
    void advance(Key key);
    // It no longer waits (authenticated, admitted, closed). Unknown keys are ignored.
    void leave(Key key);

    bool contains(Key key) const { return waiting_.contains(key); }
    std::size_t size() const { return waiting_.size(); }
    std::size_t fromPeer(const std::string& peer) const;

private:
    struct Entry {
        std::string peer;
        std::uint64_t order = 0;
        bool advanced = false;
    };
    // The first to go among those from `peer`, or from every address holding `most` slots.
    std::optional<Key> pick(const std::string* peer, std::size_t most) const;

    const std::size_t perPeer_;
    const std::size_t total_;
    std::map<Key, Entry> waiting_;
    std::map<std::string, std::size_t> perPeerCount_;
    std::uint64_t nextOrder_ = 0;
};

} // namespace zelto
