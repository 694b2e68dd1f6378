#pragma once
// Turns the client's pointer, scroll, pinch, key and text input into the synthetic event records
// the desktop's poster takes: the event type for each phase, the flags for the client's modifiers,
// click state and pressure, scroll units and wheel values, the pinch step, and text cut into
// chunks of at most 20 UTF-16 code units that never split a user-perceived character. It keeps
// the set of buttons the clients hold down, which decides between a move and a drag.
//
// Threads: none of its own, no display: the input injector drives one builder on its queue.
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "host/media/InputInjector.h"
#include "host/platform/EventPoster.h"
#include "kit/protocol/InputEvent.h"

namespace zelto {

class InputEventBuilder {
public:
    // The most UTF-16 code units one typed-text event carries.
    static constexpr std::size_t kTextChunkUnits = 20;
    // A pinch's magnification is scaled by this into scroll pixels.
    static constexpr float kMagnifyScale = 60.0f;

    // One mouse event, after updating the held buttons. Nothing when the point or the pressure is
    // not finite (the held buttons then stay as they were).
    std::vector<SyntheticEvent> pointer(PointerPhase phase, PointerButton button, Point at,
                                        std::uint8_t clickCount, float pressure,
                                        WireModifiers modifiers);
    // One two-axis scroll. Nothing when the point is not finite.
    std::vector<SyntheticEvent> scroll(Point at, float deltaX, float deltaY, bool precise,
                                       std::uint8_t momentumPhase, WireModifiers modifiers);
    // A pinch as a command-scroll in pixels; nothing for a step too small to move one unit or a
    // value that is not finite. The caller decides whether pinches are wanted at all.
    std::vector<SyntheticEvent> magnify(Point at, float magnification);
    // One key event with the client's virtual key code, passed on untranslated.
    std::vector<SyntheticEvent> key(std::uint16_t keyCode, bool down, WireModifiers modifiers);
    // Key-down/key-up pairs carrying the text (UTF-8; invalid bytes become U+FFFD) in chunks.
    static std::vector<SyntheticEvent> text(std::string_view utf8);
    // Lets go of what a departing client held: an up event for each key (its modifier keys
    // among them), then for each button (at the last pointer position).
    std::vector<SyntheticEvent> release(const std::vector<PointerButton>& buttons,
                                        const std::vector<std::uint16_t>& keys);

    const std::set<PointerButton>& buttonsDown() const { return buttonsDown_; }

    // Non-finite gives 0; otherwise rounded half away from zero and clamped to 32 bits.
    static std::int32_t saturatingInt32(float value);
    // The event flags for the client's modifier bits; unknown bits are ignored.
    static std::uint64_t flags(WireModifiers modifiers);

private:
    std::set<PointerButton> buttonsDown_;
    Point lastPoint_;
};

} // namespace zelto
