/*
 * Tests the binary input events. Each of the four cases, Pointer, Scroll, Magnify and Key, encodes
 * to a fixed size that begins with a tag byte, and InputEvent::decode reads it back, throwing
 * ByteReader::ReadError on short input or an unknown tag. The tests also pin down the lenient
 * mapping of out-of-range pointer phase and button bytes, the boolean precise byte, ignored
 * trailing bytes, and the WireModifiers bit set.
 */
#include <gtest/gtest.h>

#include "kit/protocol/InputEvent.h"

namespace zelto {
namespace {

using Kind = ByteReader::ReadError::Kind;

// Returns the error kind, or empty when decoding succeeded, so a test can tell an underflow from a
// bad value.
std::optional<Kind> decodeErrorOf(const Bytes& payload) {
    try {
        InputEvent::decode(payload);
    } catch (const ByteReader::ReadError& e) {
        return e.kind();
    }
    return std::nullopt;
}

TEST(InputEvent, KeyVector) {
    // The expected fields are key code 0, down, and command, whose raw value is 0x10.
    const InputEvent e = InputEvent::decode(Bytes{0x04, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00});
    const auto* key = e.as<InputEvent::Key>();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->keyCode, 0);
    EXPECT_TRUE(key->down);
    EXPECT_EQ(key->modifiers, WireModifiers::command);
}

TEST(InputEvent, PointerVector) {
    const InputEvent e = InputEvent::Pointer{.streamID = 1,
                                             .phase = PointerPhase::down,
                                             .button = PointerButton::left,
                                             .x = 0.5f,
                                             .y = 0.25f,
                                             .clickCount = 1,
                                             .pressure = 0,
                                             .modifiers = WireModifiers::shift};
    const Bytes expected{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00,
                         0x00, 0x80, 0x3E, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(e.encoded(), expected);
    // Decoding the exact expected bytes gives the event back, so encoder and decoder agree on this
    // layout.
    EXPECT_EQ(InputEvent::decode(expected), e);
}

TEST(InputEvent, EveryCaseRoundTripsAtItsFixedSize) {
    // The sizes are 24, 27, 18 and 8 bytes; the Key case sets every modifier bit, named or not,
    // and must survive unchanged.
    const std::pair<InputEvent, std::size_t> cases[] = {
        {InputEvent::Pointer{7, PointerPhase::hover, PointerButton::middle, 0.1f, 0.9f, 2, 0.75f,
                             WireModifiers{WireModifiers::option, WireModifiers::command}},
         24},
        {InputEvent::Scroll{3, 0.5f, 0.5f, -1.5f, 12.0f, true, 2, WireModifiers::control}, 27},
        {InputEvent::Magnify{9, 0.2f, 0.3f, -0.05f, 255}, 18},
        {InputEvent::Key{0x7E, false, WireModifiers(0xFFFFFFFFu)}, 8},
    };
    for (const auto& [event, size] : cases) {
        const Bytes bytes = event.encoded();
        EXPECT_EQ(bytes.size(), size);
        EXPECT_EQ(InputEvent::decode(bytes), event) << size;
    }
}

TEST(InputEvent, OutOfRangePhaseAndButtonBytesMapLeniently) {
    struct Case {
        std::uint8_t phaseByte, buttonByte;
        PointerPhase phase;
        PointerButton button;
    };
    // Bytes 5 and 6 of an encoded Pointer are its phase and button; a phase byte outside the known
    // values decodes as moved, and a button byte outside them decodes as left.
    const Case cases[] = {
        {0, 0, PointerPhase::down, PointerButton::left},
        {2, 1, PointerPhase::up, PointerButton::right},
        {3, 2, PointerPhase::hover, PointerButton::middle},
        {7, 3, PointerPhase::moved, PointerButton::left},
        {0xFF, 0xFF, PointerPhase::moved, PointerButton::left},
    };
    for (const auto& c : cases) {
        Bytes bytes = InputEvent(InputEvent::Pointer{}).encoded();
        bytes[5] = c.phaseByte;
        bytes[6] = c.buttonByte;
        const InputEvent e = InputEvent::decode(bytes);
        const auto* p = e.as<InputEvent::Pointer>();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->phase, c.phase) << int(c.phaseByte);
        EXPECT_EQ(p->button, c.button) << int(c.buttonByte);
    }
    // The raw converters themselves return empty past hover and middle, so the leniency lies in
    // decode.
    EXPECT_EQ(pointerPhaseFromRaw(3), PointerPhase::hover);
    EXPECT_EQ(pointerPhaseFromRaw(4), std::nullopt);
    EXPECT_EQ(pointerButtonFromRaw(2), PointerButton::middle);
    EXPECT_EQ(pointerButtonFromRaw(3), std::nullopt);
}

TEST(InputEvent, ScrollPreciseByteIsAnyNonZeroAndReencodesAsOne) {
    Bytes bytes = InputEvent(InputEvent::Scroll{}).encoded();
    // Byte 21 holds precise; 0x02 reads as true and is written back as 0x01.
    bytes[21] = 0x02;
    const InputEvent e = InputEvent::decode(bytes);
    ASSERT_TRUE(e.as<InputEvent::Scroll>()->precise);
    EXPECT_EQ(e.encoded()[21], 0x01);
}

TEST(InputEvent, TrailingBytesAreIgnored) {
    // Ten bytes, of which Key uses the first eight; 0xAA and 0xBB are ignored.
    const Bytes tenBytes{0x04, 0x31, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(InputEvent::decode(tenBytes),
              InputEvent(InputEvent::Key{0x31, false, WireModifiers::shift}));
}

TEST(InputEvent, ShortPayloadsUnderflowAndUnknownTagsAreBadValues) {
    // Empty and one-byte payloads are too short for any event.
    EXPECT_EQ(decodeErrorOf({}), Kind::underflow);
    EXPECT_EQ(decodeErrorOf({0x01}), Kind::underflow);
    const std::pair<InputEvent, std::size_t> cases[] = {
        {InputEvent::Pointer{}, 24},
        {InputEvent::Scroll{}, 27},
        {InputEvent::Magnify{}, 18},
        {InputEvent::Key{}, 8},
    };
    for (const auto& [event, size] : cases) {
        Bytes bytes = event.encoded();
        // One byte short of each case's fixed size underflows.
        bytes.pop_back();
        EXPECT_EQ(decodeErrorOf(bytes), Kind::underflow) << size;
    }
    // Thirty bytes exceed every case's size, so these tags fail as bad values rather than as
    // underflow.
    for (int tag : {0x00, 0x05, 0x7F, 0xFF})
        EXPECT_EQ(decodeErrorOf(Bytes(30, static_cast<std::uint8_t>(tag))), Kind::badValue) << tag;
}

TEST(WireModifiers, SetOperations) {
    using M = WireModifiers;
    const M shiftCommand{M::shift, M::command};
    // shift 0x02 and command 0x10 combine to 0x12.
    EXPECT_EQ(shiftCommand.rawValue, 0x12u);
    EXPECT_TRUE(shiftCommand.contains(M::shift));
    EXPECT_FALSE(shiftCommand.contains(M::option));
    EXPECT_EQ(shiftCommand | M::option, (M{M::shift, M::command, M::option}));
    EXPECT_EQ(shiftCommand & (M{M::shift, M::control}), M::shift);
    EXPECT_EQ(shiftCommand ^ (M{M::shift, M::control}), (M{M::command, M::control}));
    EXPECT_EQ(shiftCommand - M::shift, M::command);
    EXPECT_TRUE(M::shift.isSubset(shiftCommand));
    EXPECT_FALSE(shiftCommand.isSubset(M::shift));
    EXPECT_TRUE(shiftCommand.isDisjoint((M{M::capsLock, M::function})));
    EXPECT_TRUE(M().isEmpty());

    M m;
    m.insert(M::capsLock);
    m.insert(M(0x100u)); // an unnamed bit travels as it is
    EXPECT_EQ(m.rawValue, 0x101u);
    m.remove(M::capsLock);
    EXPECT_EQ(m, M(0x100u));
    // Pins the named bits at 0x01 through 0x20, the raw values that the encoded events carry.
    EXPECT_EQ((std::array{M::capsLock.rawValue, M::shift.rawValue, M::control.rawValue,
                          M::option.rawValue, M::command.rawValue, M::function.rawValue}),
              (std::array{0x01u, 0x02u, 0x04u, 0x08u, 0x10u, 0x20u}));
}

} // namespace
} // namespace zelto
