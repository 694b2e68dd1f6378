#pragma once
// What the host's virtual keyboard on a wlroots compositor sends for each key and typed character,
// in order, apart from the Wayland connection that carries it (VirtualKeyboardRequests):
// - a key by evdev code: the key, then the modifiers the keys held now make when it changed them
//   (the compositor takes a virtual keyboard's modifiers only from its modifiers request);
// - a typed character (keysym): the keymap first when it changed (a spare key took the
//   character), then the modifiers of the level that carries it, for that key alone, and the key
//   pressed; at its release the key released and the held keys' own modifiers put back. So "A"
//   is Shift set, A pressed, A released, Shift cleared; "!" the same on the key of "1".
//
// Threads: one at a time (the input session's).
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "host/platform/wlroots/VirtualKeymap.h"

namespace zelto {

// The requests of a virtual keyboard (zwp_virtual_keyboard_v1).
class VirtualKeyboardRequests {
public:
    virtual ~VirtualKeyboardRequests() = default;
    // Hands the compositor the keymap `text`; false when it could not be sent.
    virtual bool keymap(const std::string& text) = 0;
    virtual void key(std::uint32_t evdevKey, bool pressed) = 0;
    virtual void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                           std::uint32_t group) = 0;
};

class VirtualKeyboardTyping {
public:
    // `requests` must outlive this. Throws WlrootsError when the layout cannot be compiled.
    explicit VirtualKeyboardTyping(VirtualKeyboardRequests& requests);

    // The keymap as it is now; false when it could not be sent.
    bool uploadKeymap();
    void keycode(std::uint32_t evdevKey, bool pressed);
    void keysym(std::uint32_t keysym, bool pressed);

private:
    // The modifiers of the keys sent so far.
    void restoreModifiers();

    VirtualKeyboardRequests& requests_;
    VirtualKeymap keymap_;
    std::map<std::uint32_t, VirtualKeymap::Typing> typing_; // keysyms pressed, not yet released
    std::set<std::uint32_t> dropped_;                       // keysyms already logged as dropped
    bool keymapUnsent_ = false; // the compositor lacks the keymap's last change
};

} // namespace zelto
