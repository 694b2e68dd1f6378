#pragma once
// The rules every event poster keeps, whatever carries its input (XTEST on X11, a compositor's
// input session on Wayland):
// - mouse events: a motion to the point, then the button; a drag is the motion with the button
//   held; only buttons the poster pressed are released (one the local user holds is not ours);
// - keys: a virtual key code as the mechanism numbers its keys; only keys it pressed are released;
// - an event's modifier flags hold for that event alone (HeldKeys);
// - typed text (TypedText): line breaks and tabs are taps of the Return and Tab keys; each other
//   scalar the mechanism types its own way;
// - scrolls are the mechanism's own, which presses the event's flag keys and moves to its point
//   through aim() once it is sure to post something.
// Keys are numbered as the mechanism numbers them: X keycodes, or evdev codes.
//
// Threads: the poster's (one caller at a time), which every mechanism call runs on.
#include <cstdint>
#include <optional>
#include <set>

#include "host/platform/EventPoster.h"
#include "host/platform/linux/HeldKeys.h"

namespace zelto {

class PostingRules {
public:
    // What carries the input; called only from inside the rules' own calls.
    class Mechanism {
    public:
        virtual ~Mechanism() = default;
        virtual void moveTo(double x, double y) = 0;
        // The mechanism's number of a client button (left 0, right 1, middle 2, then others).
        virtual std::uint32_t buttonFor(std::uint32_t clientButton) const = 0;
        virtual void sendButton(std::uint32_t button, bool down) = 0;
        // The mechanism's number of a client virtual key code, or nullopt.
        virtual std::optional<std::uint32_t> keyFor(std::uint16_t virtualKey) const = 0;
        virtual void sendKey(std::uint32_t key, bool down) = 0;
        // A scroll event, aimed through aim() before anything of it is sent.
        virtual void scroll(const SyntheticEvent& e) = 0;
        // Called before a text is typed; false when nothing can be typed now.
        virtual bool readyToType() { return true; }
        virtual void typeCharacter(char32_t codePoint) = 0;
    };

    PostingRules(HeldKeys::Numbering numbering, Mechanism& mechanism);

    PostingRules(const PostingRules&) = delete;
    PostingRules& operator=(const PostingRules&) = delete;

    // One event; the keys pressed for its flags are let go right after it.
    void post(const SyntheticEvent& e);
    // For the event under way, once it is sure to send something: presses the keys its flags need
    // and moves to its point.
    void aim(const SyntheticEvent& e);
    // Down and up.
    void tap(std::uint32_t key);
    // Whether the client holds `key` (its own key-down, until its own key-up).
    bool holds(std::uint32_t key) const { return keys_.holds(key); }
    // Lets go of every key and button the poster holds.
    void releaseAll();
    // Forgets every key and button without sending anything: what held them is gone.
    void forget();

private:
    void postMouse(const SyntheticEvent& e);
    void postKey(const SyntheticEvent& e);
    void typeText(const std::u16string& text);

    Mechanism& mechanism_;
    const std::uint32_t returnKey_;
    const std::uint32_t tabKey_;
    HeldKeys keys_;
    std::set<std::uint32_t> heldButtons_; // buttons the poster pressed
    char32_t lastTyped_ = 0;
};

} // namespace zelto
