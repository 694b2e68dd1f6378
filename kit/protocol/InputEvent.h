#pragma once
// The payload of an `input` frame: one pointer, scroll, magnify or key event in a compact tagged
// binary form (tag byte, then fixed little-endian fields). The client encodes, the host decodes;
// both must agree byte for byte.
//
// Coordinates x and y are fractions (0...1) of the content rectangle of the stream `streamID`.
// Plain values; decoded on the receiving connection's queue.
#include <cstdint>
#include <optional>
#include <variant>

#include "kit/base/ByteReader.h"
#include "kit/base/Bytes.h"
#include "kit/base/OptionSet.h"

namespace zelto {

enum class PointerPhase : std::uint8_t { down = 0, moved = 1, up = 2, hover = 3 };
enum class PointerButton : std::uint8_t { left = 0, right = 1, middle = 2 };

// The enumerator with this raw value, or nullopt outside the table. The event decoder does not use
// these: it maps unknown bytes leniently (see InputEvent::decode).
std::optional<PointerPhase> pointerPhaseFromRaw(std::uint8_t raw);
std::optional<PointerButton> pointerButtonFromRaw(std::uint8_t raw);

// The modifier keys held during an event. Unnamed bits travel and compare as they are.
struct WireModifiers : OptionSet<WireModifiers, std::uint32_t> {
    using OptionSet::OptionSet;

    static const WireModifiers capsLock; // 0x01, Caps Lock on
    static const WireModifiers shift;    // 0x02
    static const WireModifiers control;  // 0x04
    static const WireModifiers option;   // 0x08
    static const WireModifiers command;  // 0x10
    static const WireModifiers function; // 0x20, Fn
};
inline constexpr WireModifiers WireModifiers::capsLock{0x01u};
inline constexpr WireModifiers WireModifiers::shift{0x02u};
inline constexpr WireModifiers WireModifiers::control{0x04u};
inline constexpr WireModifiers WireModifiers::option{0x08u};
inline constexpr WireModifiers WireModifiers::command{0x10u};
inline constexpr WireModifiers WireModifiers::function{0x20u};

class InputEvent {
public:
    // Tag 1, 24 bytes.
    struct Pointer {
        std::uint32_t streamID = 0;
        PointerPhase phase = PointerPhase::moved;
        PointerButton button = PointerButton::left;
        float x = 0, y = 0;
        std::uint8_t clickCount = 0; // 0 leaves the system's own count
        float pressure = 0;          // applied only when above 0
        WireModifiers modifiers;
        friend bool operator==(const Pointer&, const Pointer&) = default;
    };
    // Tag 2, 27 bytes.
    struct Scroll {
        std::uint32_t streamID = 0;
        float x = 0, y = 0;
        float deltaX = 0, deltaY = 0;
        bool precise = false;           // pixel deltas (true) or line steps (false)
        std::uint8_t momentumPhase = 0; // passed on to the system event unchanged
        WireModifiers modifiers;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    // Tag 3, 18 bytes.
    struct Magnify {
        std::uint32_t streamID = 0;
        float x = 0, y = 0;
        float magnification = 0;
        std::uint8_t phase = 0; // the client's gesture phase, carried but not interpreted
        friend bool operator==(const Magnify&, const Magnify&) = default;
    };
    // Tag 4, 8 bytes.
    struct Key {
        std::uint16_t keyCode = 0; // the client's (macOS) virtual key code
        bool down = false;
        WireModifiers modifiers;
        friend bool operator==(const Key&, const Key&) = default;
    };

    using Value = std::variant<Pointer, Scroll, Magnify, Key>;

    InputEvent(Pointer e) : value_(e) {}
    InputEvent(Scroll e) : value_(e) {}
    InputEvent(Magnify e) : value_(e) {}
    InputEvent(Key e) : value_(e) {}

    const Value& value() const { return value_; }
    // The event as case T, or nullptr when it is another case.
    template <typename T> const T* as() const { return std::get_if<T>(&value_); }

    // The tag, then the case's fields; a Boolean is written as 0x01 or 0x00.
    Bytes encoded() const;

    // Reads one payload. Throws ByteReader::ReadError: underflow when a field does not fit,
    // badValue for an unknown tag. A pointer phase byte above 3 reads as `moved`; a button byte
    // other than 1 (right) or 2 (middle) reads as `left`. Bytes after the last field are ignored.
    static InputEvent decode(ByteView payload);

    friend bool operator==(const InputEvent&, const InputEvent&) = default;

private:
    Value value_;
};

} // namespace zelto
