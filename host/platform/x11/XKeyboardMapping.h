#pragma once
// The X server's keyboard mapping as typed text needs it: which keycode (and whether Shift) gives
// a keysym, and a small pool of spare keycodes (ones with no keysym at all) that are remapped for
// a moment to characters no key produces. Applications read the mapping late, after the key event
// has arrived, so consecutive characters rotate through the pool instead of reusing one keycode,
// and the spare keycodes are put back only by restore(), after a quiet spell. Remaps outlive the
// connection that made them, so the owner must restore() before it goes.
//
// Threads: not thread-safe: used by one poster on one thread, over that poster's connection.
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace zelto {

class XKeyboardMapping {
public:
    // How many spare keycodes may be remapped at once.
    static constexpr std::size_t kPoolSize = 16;

    struct Key {
        std::uint8_t keycode = 0;
        bool shift = false;
    };

    explicit XKeyboardMapping(xcb_connection_t* connection);

    // The keysym a Unicode scalar is typed as: Latin-1 characters are their own keysym, any other
    // character 0x01000000 plus its code point.
    static std::uint32_t keysymForCodePoint(char32_t codePoint);

    // Reads the server's current mapping (one round trip). False when it cannot be read.
    bool refresh();
    // The key that already gives the keysym on the first or second level, if any.
    std::optional<Key> find(std::uint32_t keysym) const;
    // A spare keycode mapped to the keysym on both levels (remapping one when needed, the least
    // recently used first); nullopt when the keyboard has no spare keycode.
    std::optional<std::uint8_t> remap(std::uint32_t keysym);
    // Gives every remapped keycode back its empty mapping.
    void restore();
    bool hasRemaps() const { return !remapped_.empty(); }

private:
    std::vector<std::uint8_t> spareKeycodes() const;
    void setKeysym(std::uint8_t keycode, std::uint32_t keysym);

    xcb_connection_t* const connection_;
    std::uint8_t minKeycode_ = 8;
    std::uint8_t maxKeycode_ = 255;
    std::uint8_t width_ = 0;             // keysyms per keycode
    std::vector<std::uint32_t> keysyms_; // width_ per keycode from minKeycode_
    // Our remaps: keycode -> keysym, and a use counter for choosing the least recently used.
    std::map<std::uint8_t, std::uint32_t> remapped_;
    std::map<std::uint8_t, std::uint64_t> lastUse_;
    std::uint64_t uses_ = 0;
};

} // namespace zelto
