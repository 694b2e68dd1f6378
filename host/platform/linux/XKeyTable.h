#pragma once
// The client's keyboard speaks macOS virtual key codes; an X server with evdev keycodes (Xorg with
// evdev or libinput, Xvfb, Xwayland) numbers its keys as the kernel's input codes plus 8. This is
// the table between the two, for the keys a client keyboard has: letters, digits, punctuation,
// function keys, navigation, keypad and modifiers. Command maps to the Control keys and Option to
// the Alt keys, so the shortcuts a client's user presses do what Linux applications expect.
//
// Pure lookups; any thread.
#include <cstdint>
#include <optional>

namespace zelto {

// The X keycode of a virtual key code, or nullopt for a key this desktop has no counterpart for
// (Fn, for one).
std::optional<std::uint8_t> xKeycodeForVirtualKey(std::uint16_t virtualKey);

// X keycodes of the modifier keys (an event's flags are given with the left ones) and of the keys
// typed text uses.
namespace XModifierKeycode {
inline constexpr std::uint8_t leftShift = 50;
inline constexpr std::uint8_t rightShift = 62;
inline constexpr std::uint8_t leftControl = 37;
inline constexpr std::uint8_t rightControl = 105;
inline constexpr std::uint8_t leftAlt = 64;
inline constexpr std::uint8_t rightAlt = 108;
inline constexpr std::uint8_t returnKey = 36;
inline constexpr std::uint8_t tab = 23;
} // namespace XModifierKeycode

} // namespace zelto
