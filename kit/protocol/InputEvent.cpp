/*
 * Encodes and decodes input event payloads. encoded writes a tag byte and then the fields of the
 * variant's case in a fixed order, and decode switches on the tag and reads the same fields back
 * in that order. No field is marked on the wire, so the two lists must stay in step.
 */
#include "kit/protocol/InputEvent.h"

#include "kit/base/ByteWriter.h"

namespace zelto {

namespace {
// These tag values are wire bytes; encoded's writes and decode's switch must use the same four.
constexpr std::uint8_t kPointerTag = 1;
constexpr std::uint8_t kScrollTag = 2;
constexpr std::uint8_t kMagnifyTag = 3;
constexpr std::uint8_t kKeyTag = 4;

// Unknown phases read as a move: a newer client's phase must not press or release a button.
PointerPhase lenientPhase(std::uint8_t raw) {
    // PointerPhase values 0 to 3 are down, moved, up and hover; a phase byte of 7 becomes moved.
    return raw <= 3 ? static_cast<PointerPhase>(raw) : PointerPhase::moved;
}
// A button byte of 0, or any unknown one such as 9, becomes left.
PointerButton lenientButton(std::uint8_t raw) {
    switch (raw) {
    case 1:
        return PointerButton::right;
    case 2:
        return PointerButton::middle;
    default:
        return PointerButton::left;
    }
}
} // namespace

std::optional<PointerPhase> pointerPhaseFromRaw(std::uint8_t raw) {
    if (raw > 3)
        return std::nullopt;
    return static_cast<PointerPhase>(raw);
}

std::optional<PointerButton> pointerButtonFromRaw(std::uint8_t raw) {
    // Strict, unlike lenientButton: a byte of 3 gives nullopt rather than left.
    if (raw > 2)
        return std::nullopt;
    return static_cast<PointerButton>(raw);
}

Bytes InputEvent::encoded() const {
    ByteWriter w;
    // 27 bytes is the largest case, Scroll: tag 1 + streamID 4 + four floats 16 + precise 1 +
    // momentum 1 + modifiers 4.
    w.reserve(27);
    std::visit(
        [&w](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Pointer>) {
                w.put(kPointerTag);
                w.put(e.streamID);
                // The enums travel as their underlying bytes, so a named phase or button decodes
                // back to itself.
                w.put(static_cast<std::uint8_t>(e.phase));
                w.put(static_cast<std::uint8_t>(e.button));
                w.put(e.x);
                w.put(e.y);
                w.put(e.clickCount);
                w.put(e.pressure);
                w.put(e.modifiers.rawValue);
            } else if constexpr (std::is_same_v<T, Scroll>) {
                w.put(kScrollTag);
                w.put(e.streamID);
                w.put(e.x);
                w.put(e.y);
                w.put(e.deltaX);
                w.put(e.deltaY);
                w.put(e.precise);
                w.put(e.momentumPhase);
                w.put(e.modifiers.rawValue);
            } else if constexpr (std::is_same_v<T, Magnify>) {
                w.put(kMagnifyTag);
                w.put(e.streamID);
                w.put(e.x);
                w.put(e.y);
                w.put(e.magnification);
                w.put(e.phase);
            } else {
                // A fifth case added to Value fails to compile here until it gets its own branch.
                static_assert(std::is_same_v<T, Key>);
                w.put(kKeyTag);
                w.put(e.keyCode);
                w.put(e.down);
                w.put(e.modifiers.rawValue);
            }
        },
        value_);
    return std::move(w).data();
}

InputEvent InputEvent::decode(ByteView payload) {
    ByteReader r(payload);
    switch (r.u8()) {
    case kPointerTag: {
        Pointer e;
        e.streamID = r.u32();
        e.phase = lenientPhase(r.u8());
        e.button = lenientButton(r.u8());
        e.x = r.f32();
        e.y = r.f32();
        e.clickCount = r.u8();
        e.pressure = r.f32();
        e.modifiers = WireModifiers(r.u32());
        return e;
    }
    case kScrollTag: {
        Scroll e;
        e.streamID = r.u32();
        e.x = r.f32();
        e.y = r.f32();
        e.deltaX = r.f32();
        e.deltaY = r.f32();
        e.precise = r.boolean();
        e.momentumPhase = r.u8();
        e.modifiers = WireModifiers(r.u32());
        return e;
    }
    case kMagnifyTag: {
        Magnify e;
        e.streamID = r.u32();
        e.x = r.f32();
        e.y = r.f32();
        e.magnification = r.f32();
        e.phase = r.u8();
        return e;
    }
    case kKeyTag: {
        Key e;
        e.keyCode = r.u16();
        e.down = r.boolean();
        e.modifiers = WireModifiers(r.u32());
        return e;
    }
    default:
        // An unknown tag such as 5 lands here; an empty payload has already thrown underflow at
        // the tag read.
        throw ByteReader::ReadError(ByteReader::ReadError::Kind::badValue);
    }
}

} // namespace zelto
