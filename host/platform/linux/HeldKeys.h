#pragma once
// The keys an event poster holds down, and the modifier keys it presses for one event's flags, by
// the rules every poster keeps: an event's flags hold for that event alone (the left Shift,
// Control or Alt key is pressed once the event is sure to post something and released right after
// it; Command counts as Control), unless the client holds a key of that modifier itself (its own
// key-down, until its own key-up); only keys the poster pressed are released. Keys are numbered as
// the poster's mechanism numbers them: X keycodes, or evdev codes (X keycodes less 8).
//
// Threads: the poster's (one caller at a time).
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace zelto {

class HeldKeys {
public:
    // Sends one press or release of `key` through the poster's mechanism.
    using Send = std::function<void(std::uint32_t key, bool down)>;
    enum class Numbering { xKeycodes, evdev };

    HeldKeys(Numbering numbering, Send send);

    // The next event carries `flags`; nothing is pressed for them yet.
    void beginEvent(std::uint64_t flags);
    // Presses, the first time in an event, the modifier keys its flags need that nobody holds.
    void pressFlagKeys();
    // Lets go of the keys pressed for the event's flags, the last pressed first.
    void releaseFlagKeys();

    // The client's own press or release of `key`. A release of a key not held does nothing; a
    // press of a modifier key just pressed for the event's flags makes it the client's to hold; a
    // repeated press of a held modifier changes nothing, of an ordinary key types it again.
    void key(std::uint32_t key, bool down);

    bool holds(std::uint32_t key) const { return held_.count(key) != 0; }
    // Lets go of every key the client holds.
    void releaseHeld();
    // Forgets every key without sending anything: what held them is gone.
    void forget();

private:
    struct FlagKeys {
        std::uint64_t flags;
        std::uint32_t left;
        std::uint32_t right;
    };
    bool isModifierKey(std::uint32_t key) const;

    std::vector<FlagKeys> flagKeys_;
    Send send_;
    std::set<std::uint32_t> held_;               // keys held by the client's key events
    std::vector<std::uint32_t> pressedForFlags_; // modifier keys pressed for this event's flags
    std::uint64_t eventFlags_ = 0;
    bool flagsApplied_ = false;
};

} // namespace zelto
