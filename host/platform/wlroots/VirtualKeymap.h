#pragma once
// The keymap of the host's virtual keyboard on a wlroots compositor, and the state of that
// keyboard: the compositor takes a virtual keyboard's modifiers only from what its client sends
// (keys change none), so the host follows the keys it sends with xkbcommon's state and sends the
// modifiers that state has, and typed text sets a level's modifiers for one key and then puts
// back those of the keys held.
//
// The keymap is the US layout as xkbcommon compiles it from the evdev rules (client keys arrive
// as positions, which the US layout names), uploaded by the host itself: the compositor types
// with the keymap of whichever keyboard sent the key. A character is typed through the key and
// level that carry it, with that level's modifiers; a character no key carries is given to a
// spare key (one the layout names but leaves empty), the keymap then being uploaded again. Spare
// keys are reused oldest first, so the keymap stays the layout plus at most kSpareKeys entries.
//
// Threads: one at a time (the owner's).
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace zelto {

class VirtualKeymap {
public:
    // At most this many characters beyond the layout at once.
    static constexpr std::size_t kSpareKeys = 8;

    struct Modifiers {
        std::uint32_t depressed = 0;
        std::uint32_t latched = 0;
        std::uint32_t locked = 0;
        std::uint32_t group = 0;
        friend bool operator==(const Modifiers&, const Modifiers&) = default;
    };
    // How a keysym is typed: the evdev key, the modifier mask its level needs, and whether the
    // keymap changed (a spare key took the keysym) and must be uploaded before the key.
    struct Typing {
        std::uint32_t key = 0;
        std::uint32_t modifiers = 0;
        bool keymapChanged = false;
        friend bool operator==(const Typing&, const Typing&) = default;
    };

    // Compiles the layout; throws WlrootsError when xkbcommon cannot.
    VirtualKeymap();
    ~VirtualKeymap();
    VirtualKeymap(const VirtualKeymap&) = delete;
    VirtualKeymap& operator=(const VirtualKeymap&) = delete;

    // The keymap's text as uploaded (NUL-terminated in the upload).
    const std::string& text() const { return text_; }

    // How to type `keysym`; nullopt for NoSymbol or when no spare key is left.
    std::optional<Typing> type(std::uint32_t keysym);

    // A key sent by evdev code: the state follows it.
    void keyChanged(std::uint32_t evdevKey, bool pressed);
    // The state's modifiers now (what the keys sent so far make).
    Modifiers modifiers() const;
    // The mask of a modifier by name (XKB_MOD_NAME_SHIFT, "Mod5"), 0 when the keymap lacks it.
    std::uint32_t modifierMask(const char* name) const;

    // The evdev codes of the keys the layout leaves empty, in the order they are given out.
    const std::vector<std::uint32_t>& spareKeys() const { return spares_; }

private:
    void compile(const std::string& text);
    std::optional<Typing> find(std::uint32_t keysym) const;

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::string layoutText_; // the layout alone
    std::string text_;       // with the spare keys' entries
    std::vector<std::uint32_t> spares_;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> assigned_; // (key, keysym), oldest first
    std::set<std::uint32_t> held_;                                 // evdev keys down
};

} // namespace zelto
