/*
 * Maps each client input call to a list of synthetic event records. Every call but text and
 * release gives one event or none. Pointer phases pick a mouse type from the button and the set of
 * held buttons, and scroll and pinch become scroll-wheel records with wheel values saturated to 32
 * bits. Text is cut at ICU character boundaries into chunks, and each chunk is a key-down/key-up
 * pair with key code 0. Pointer, scroll and magnify record the last point, so release can post
 * button-ups there.
 */
#include "host/media/InputEventBuilder.h"

#include <cmath>
#include <limits>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace zelto {

namespace {

using Type = SyntheticEventType;

bool finitePoint(Point p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// Left and right have types of their own, and every other button shares the "other" type.
// mouseEvent puts the button number in e.button.
Type downType(PointerButton b) {
    switch (b) {
    case PointerButton::left:
        return Type::leftMouseDown;
    case PointerButton::right:
        return Type::rightMouseDown;
    default:
        return Type::otherMouseDown;
    }
}

Type upType(PointerButton b) {
    switch (b) {
    case PointerButton::left:
        return Type::leftMouseUp;
    case PointerButton::right:
        return Type::rightMouseUp;
    default:
        return Type::otherMouseUp;
    }
}

Type dragType(PointerButton b) {
    switch (b) {
    case PointerButton::left:
        return Type::leftMouseDragged;
    case PointerButton::right:
        return Type::rightMouseDragged;
    default:
        return Type::otherMouseDragged;
    }
}

SyntheticEvent mouseEvent(Type type, PointerButton button, Point at) {
    SyntheticEvent e;
    e.type = type;
    e.x = at.x;
    e.y = at.y;
    e.button = static_cast<std::uint32_t>(button);
    return e;
}

SyntheticEvent textEvent(bool down, const std::u16string& chunk) {
    SyntheticEvent e;
    e.type = down ? Type::keyDown : Type::keyUp;
    e.keyCode = 0;
    e.text = chunk;
    return e;
}

} // namespace

// For example, 2.5f gives 3, -2.5f gives -3, 3e9f gives INT32_MAX and NaN gives 0.
std::int32_t InputEventBuilder::saturatingInt32(float value) {
    if (!std::isfinite(value))
        return 0;
    // std::round rounds halves away from zero; a double holds every float exactly.
    const double rounded = std::round(static_cast<double>(value));
    // 2147483648 is 2^31, one past INT32_MAX. The lower test also catches -2^31 itself, which is
    // INT32_MIN, so that value comes out the same either way.
    if (rounded >= 2147483648.0)
        return std::numeric_limits<std::int32_t>::max();
    if (rounded <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

// Each of the six client modifier bits sets one event flag; any other bit adds nothing.
std::uint64_t InputEventBuilder::flags(WireModifiers m) {
    std::uint64_t f = 0;
    if (m.contains(WireModifiers::capsLock))
        f |= EventFlags::alphaShift;
    if (m.contains(WireModifiers::shift))
        f |= EventFlags::shift;
    if (m.contains(WireModifiers::control))
        f |= EventFlags::control;
    if (m.contains(WireModifiers::option))
        f |= EventFlags::alternate;
    if (m.contains(WireModifiers::command))
        f |= EventFlags::command;
    if (m.contains(WireModifiers::function))
        f |= EventFlags::secondaryFn;
    return f;
}

std::vector<SyntheticEvent> InputEventBuilder::pointer(PointerPhase phase, PointerButton button,
                                                       Point at, std::uint8_t clickCount,
                                                       float pressure, WireModifiers modifiers) {
    // A value that cannot become a position or a pressure would post nonsense: drop the event.
    if (!finitePoint(at) || !std::isfinite(pressure))
        return {};
    // Hover, and a move while nothing is held, stay mouseMoved.
    Type type = Type::mouseMoved;
    switch (phase) {
    case PointerPhase::down:
        // The held set changes before the type is chosen. A second down of a held button leaves
        // the set as it is. An up of a button that is not held still posts an up.
        buttonsDown_.insert(button);
        type = downType(button);
        break;
    case PointerPhase::up:
        buttonsDown_.erase(button);
        type = upType(button);
        break;
    case PointerPhase::moved:
        // A move reporting a button that is not held drags the lowest held button in set order.
        // For example, with only right held, a left move gives rightMouseDragged.
        if (buttonsDown_.count(button))
            type = dragType(button);
        else if (!buttonsDown_.empty())
            type = dragType(*buttonsDown_.begin());
        break;
    case PointerPhase::hover:
        break;
    }
    // e.button keeps the reported button even when the drag type came from another held button.
    SyntheticEvent e = mouseEvent(type, button, at);
    e.flags = flags(modifiers);
    // A click count of 0, or a pressure at or below 0, leaves that field at the SyntheticEvent
    // default.
    if (clickCount != 0)
        e.clickState = clickCount;
    if (pressure > 0)
        e.pressure = static_cast<double>(pressure);
    lastPoint_ = at;
    return {e};
}

std::vector<SyntheticEvent> InputEventBuilder::scroll(Point at, float deltaX, float deltaY,
                                                      bool precise, std::uint8_t momentumPhase,
                                                      WireModifiers modifiers) {
    if (!finitePoint(at))
        return {};
    SyntheticEvent e;
    e.type = Type::scrollWheel;
    // wheel1 is the vertical axis, so deltaY goes first. Precise scrolls also carry the unrounded
    // deltas as point deltas and are marked continuous.
    e.units = precise ? ScrollUnit::pixel : ScrollUnit::line;
    e.wheelCount = 2;
    e.wheel1 = saturatingInt32(deltaY);
    e.wheel2 = saturatingInt32(deltaX);
    e.x = at.x;
    e.y = at.y;
    e.flags = flags(modifiers);
    if (precise) {
        e.continuous = true;
        e.pointDelta1 = static_cast<double>(deltaY);
        e.pointDelta2 = static_cast<double>(deltaX);
    }
    // Momentum phase 0 leaves the field at its default.
    if (momentumPhase != 0)
        e.momentumPhase = momentumPhase;
    lastPoint_ = at;
    return {e};
}

std::vector<SyntheticEvent> InputEventBuilder::magnify(Point at, float magnification) {
    if (!finitePoint(at))
        return {};
    // For example, 0.05 * 60 gives 3 pixels. 0.005 * 60 is 0.3, which rounds to 0 and posts
    // nothing. A huge value overflows to infinity and is dropped next.
    const float product = magnification * kMagnifyScale; // in 32-bit floating point on purpose
    if (!std::isfinite(product))
        return {};
    const std::int32_t amount = saturatingInt32(product);
    if (amount == 0)
        return {};
    SyntheticEvent e;
    e.type = Type::scrollWheel;
    e.units = ScrollUnit::pixel;
    e.wheelCount = 1;
    e.wheel1 = amount;
    e.x = at.x;
    e.y = at.y;
    e.flags = EventFlags::command; // the client's modifiers are not part of a pinch
    e.continuous = true;
    lastPoint_ = at;
    return {e};
}

std::vector<SyntheticEvent> InputEventBuilder::key(std::uint16_t keyCode, bool down,
                                                   WireModifiers modifiers) {
    SyntheticEvent e;
    e.type = down ? Type::keyDown : Type::keyUp;
    e.keyCode = keyCode;
    e.flags = flags(modifiers);
    return {e};
}

std::vector<SyntheticEvent> InputEventBuilder::text(std::string_view utf8) {
    std::vector<SyntheticEvent> events;
    if (utf8.empty())
        return events;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    // A root-locale character iterator gives user-perceived character boundaries, so a chunk never
    // ends inside a combining sequence or a surrogate pair.
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it)
        return events;
    it->setText(u);

    std::u16string buffer;
    // Emits the chunk as a down/up pair with the same text, then starts an empty chunk.
    auto flush = [&] {
        events.push_back(textEvent(true, buffer));
        events.push_back(textEvent(false, buffer));
        buffer.clear();
    };
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        const auto length = static_cast<std::size_t>(end - start);
        // A character that would push the chunk past 20 units starts a new chunk. For example, 18
        // units buffered plus a 4-unit character flushes the 18 and starts the next chunk with 4.
        // A single character longer than 20 units still goes whole into an empty chunk.
        if (!buffer.empty() && buffer.size() + length > kTextChunkUnits)
            flush();
        const char16_t* units = u.getBuffer() + start;
        buffer.append(units, length);
    }
    if (!buffer.empty())
        flush();
    return events;
}

// Key-ups come first, built through key with no modifiers, then button-ups. Each button leaves the
// held set and is released at lastPoint_, which is (0, 0) until a pointer, scroll or pinch event
// has come.
std::vector<SyntheticEvent> InputEventBuilder::release(const std::vector<PointerButton>& buttons,
                                                       const std::vector<std::uint16_t>& keys) {
    std::vector<SyntheticEvent> events;
    events.reserve(keys.size() + buttons.size());
    for (auto code : keys)
        events.push_back(key(code, false, {}).front());
    for (auto b : buttons) {
        buttonsDown_.erase(b);
        events.push_back(mouseEvent(upType(b), b, lastPoint_));
    }
    return events;
}

} // namespace zelto
