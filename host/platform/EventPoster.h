#pragma once
// The desktop's synthetic-input facility as the input logic sees it: a sink for abstract event
// records that a backend turns into real input (XTest on X11). The records carry the numbers the
// client's protocol is defined in (event type numbers, flag bits, scroll units and wheel values),
// so the logic that makes them is tested without a display and every backend reads the same
// record.
//
// Threads: a poster is driven by one caller at a time (the input injector's queue); isAvailable()
// may be asked from any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace zelto {

// Event type numbers of the records.
enum class SyntheticEventType : std::uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

// Whether events of type `t` are the pointer's: presses, releases, moves and drags.
inline bool isMouseEvent(SyntheticEventType t) {
    using T = SyntheticEventType;
    switch (t) {
    case T::leftMouseDown:
    case T::leftMouseUp:
    case T::rightMouseDown:
    case T::rightMouseUp:
    case T::mouseMoved:
    case T::leftMouseDragged:
    case T::rightMouseDragged:
    case T::otherMouseDown:
    case T::otherMouseUp:
    case T::otherMouseDragged:
        return true;
    default:
        return false;
    }
}

// Modifier flag bits of a record.
namespace EventFlags {
inline constexpr std::uint64_t alphaShift = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t secondaryFn = 0x800000;
} // namespace EventFlags

enum class ScrollUnit : std::uint8_t { pixel = 0, line = 1 };

// One event to post. Which members matter depends on the type: mouse types use location, button,
// clickState and pressure; scrollWheel uses location, units, wheel values and the precise-scroll
// fields; keyDown/keyUp use keyCode, or `text` when it is not empty (typed Unicode text, keyCode
// then 0). Every type carries flags, which hold for that event alone.
struct SyntheticEvent {
    SyntheticEventType type = SyntheticEventType::mouseMoved;
    // Global display points, origin top-left of the main display, y down.
    double x = 0;
    double y = 0;
    // The event's own button number (left 0, right 1, middle 2), also for a drag of another one.
    std::uint32_t button = 0;
    std::uint64_t flags = 0;
    std::optional<std::int64_t> clickState;
    std::optional<double> pressure;

    ScrollUnit units = ScrollUnit::line;
    std::uint32_t wheelCount = 0;
    std::int32_t wheel1 = 0; // vertical, positive = up
    std::int32_t wheel2 = 0; // horizontal, positive = left
    bool continuous = false;
    std::optional<double> pointDelta1;
    std::optional<double> pointDelta2;
    std::optional<std::int64_t> momentumPhase;

    // The client's (macOS) virtual key code.
    std::uint16_t keyCode = 0;
    // Typed text as UTF-16 code units; empty for an ordinary key event.
    std::u16string text;

    friend bool operator==(const SyntheticEvent&, const SyntheticEvent&) = default;
};

class EventPoster {
public:
    virtual ~EventPoster() = default;

    // True when events can be posted at all (for X11: the display is open and has XTEST). Any
    // thread.
    virtual bool isAvailable() = 0;
    // Posts one event now, in order with the ones before it. An event the backend cannot express
    // is skipped. Never throws.
    virtual void post(const SyntheticEvent& event) = 0;
    // Called after a quiet spell: undo temporary changes made to post earlier events (for X11 the
    // spare keycodes remapped for typed characters). Never throws.
    virtual void settle() {}
};

} // namespace zelto
