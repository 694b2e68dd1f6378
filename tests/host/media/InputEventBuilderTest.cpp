/*
 * Tests InputEventBuilder, which turns client pointer, scroll, pinch, key and text input into
 * vectors of SyntheticEvent and keeps the set of held buttons between pointer calls. Most tests
 * are tables of cases run on a fresh builder, each labelled with SCOPED_TRACE so a failure names
 * its case. The static helpers flags, saturatingInt32 and text are checked directly. Release is
 * checked on a builder whose buttons were pressed through pointer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/media/InputEventBuilder.h"

namespace zelto {
namespace {

using T = SyntheticEventType;
using P = PointerPhase;
using B = PointerButton;

// One pointer call of a case. The steps are fed to builder.pointer in order, so earlier steps only
// build up the held buttons.
struct Step {
    P phase;
    B button;
};

// Pointer phases against the held buttons: each case runs its steps on a fresh builder and checks
// the type of the last event, its button number and the buttons held afterwards.
TEST(InputEventBuilderTest, PointerPhasesChooseTheEventTypeFromTheHeldButtons) {
    // type and button describe the last event only; held is what buttonsDown reports after every
    // step. The cases number the buttons 0 for left, 1 for right and 2 for middle.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        T type;
        std::uint32_t button;
        std::set<B> held;
    };
    // A moved step picks the drag of a held button, not of its own button, and with right and
    // middle both held the right drag wins. An up without a down still gives an up and leaves
    // nothing held. A second down adds no second entry, and a hover never counts as a drag.
    const Case cases[] = {
        {"move with nothing held", {{P::moved, B::left}}, T::mouseMoved, 0, {}},
        {"left down", {{P::down, B::left}}, T::leftMouseDown, 0, {B::left}},
        {"right down", {{P::down, B::right}}, T::rightMouseDown, 1, {B::right}},
        {"middle down", {{P::down, B::middle}}, T::otherMouseDown, 2, {B::middle}},
        {"left up", {{P::down, B::left}, {P::up, B::left}}, T::leftMouseUp, 0, {}},
        {"right up", {{P::down, B::right}, {P::up, B::right}}, T::rightMouseUp, 1, {}},
        {"middle up", {{P::down, B::middle}, {P::up, B::middle}}, T::otherMouseUp, 2, {}},
        {"left drag", {{P::down, B::left}, {P::moved, B::left}}, T::leftMouseDragged, 0, {B::left}},
        {"right drag",
         {{P::down, B::right}, {P::moved, B::right}},
         T::rightMouseDragged,
         1,
         {B::right}},
        {"middle drag",
         {{P::down, B::middle}, {P::moved, B::middle}},
         T::otherMouseDragged,
         2,
         {B::middle}},
        // The drag of the held button, with the event's own button number.
        {"right moved while only left is held",
         {{P::down, B::left}, {P::moved, B::right}},
         T::leftMouseDragged,
         1,
         {B::left}},
        {"left moved while right and middle are held",
         {{P::down, B::middle}, {P::down, B::right}, {P::moved, B::left}},
         T::rightMouseDragged,
         0,
         {B::right, B::middle}},
        {"up without down", {{P::up, B::right}}, T::rightMouseUp, 1, {}},
        {"second down of a held button",
         {{P::down, B::left}, {P::down, B::left}},
         T::leftMouseDown,
         0,
         {B::left}},
        {"hover while held",
         {{P::down, B::left}, {P::hover, B::left}},
         T::mouseMoved,
         0,
         {B::left}},
        {"move after the up",
         {{P::down, B::left}, {P::up, B::left}, {P::moved, B::left}},
         T::mouseMoved,
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputEventBuilder builder;
        std::vector<SyntheticEvent> last;
        // Every call uses the point (10, 20), zero clicks, zero pressure and no modifiers, so only
        // phase and button vary.
        for (const auto& s : c.steps)
            last = builder.pointer(s.phase, s.button, {10, 20}, 0, 0, {});
        // Each pointer call in these cases yields exactly one event. An empty result would fail
        // here before last[0] is read.
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].type, c.type);
        EXPECT_EQ(last[0].button, c.button);
        EXPECT_EQ(last[0].x, 10);
        EXPECT_EQ(last[0].y, 20);
        EXPECT_EQ(builder.buttonsDown(), c.held);
    }
}

TEST(InputEventBuilderTest, ClickCountAndPressureAreSetOnlyWhenGiven) {
    struct Case {
        std::uint8_t clicks;
        float pressure;
        std::optional<std::int64_t> clickState;
        std::optional<double> pressureField;
    };
    // A click count of 0 leaves clickState unset. In these cases a pressure of 0 or below leaves
    // the pressure field unset, while 0.5 and 1.0 set it.
    const Case cases[] = {
        {0, 0, std::nullopt, std::nullopt},
        {1, 0, 1, std::nullopt},
        {2, 0.5f, 2, 0.5},
        {255, 1.0f, 255, 1.0},
        {0, -0.25f, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.clicks) << " " << c.pressure);
        InputEventBuilder builder;
        const auto e = builder.pointer(P::down, B::left, {1, 2}, c.clicks, c.pressure, {});
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].clickState, c.clickState);
        // The pressure field is a double. 0.5f and 1.0f are exact in both types, so the comparison
        // can be exact.
        EXPECT_EQ(e[0].pressure, c.pressureField);
    }
}

TEST(InputEventBuilderTest, NonFinitePointsAndPressuresAreDroppedWithoutTouchingHeldButtons) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    InputEventBuilder builder;
    // A NaN or infinite pressure, or a NaN coordinate, makes pointer return no events. The check
    // after these calls shows that no button is recorded as held either.
    EXPECT_TRUE(builder.pointer(P::down, B::left, {1, 1}, 1, nan, {}).empty());
    EXPECT_TRUE(builder.pointer(P::down, B::left, {1, 1}, 1, inf, {}).empty());
    EXPECT_TRUE(builder.pointer(P::down, B::left, {dnan, 1}, 1, 0, {}).empty());
    EXPECT_TRUE(builder.buttonsDown().empty());
    // Scroll and magnify likewise drop a call whose point has a NaN coordinate.
    EXPECT_TRUE(builder.scroll({1, dnan}, 1, 1, false, 0, {}).empty());
    EXPECT_TRUE(builder.magnify({dnan, 1}, 0.5f).empty());
}

TEST(InputEventBuilderTest, ModifierBitsMapToEventFlagsEachOnItsOwn) {
    struct Case {
        std::uint32_t bits;
        std::uint64_t flags;
    };
    // Bits 0x01 to 0x20 each map to one flag of their own, and combinations combine: 0x12 gives
    // 0x20000 | 0x100000 = 0x120000, and 0x3F gives all six, 0x9F0000. Bit 0x40 and every higher
    // bit map to nothing.
    const Case cases[] = {
        {0x00, 0},       {0x01, 0x10000},  {0x02, 0x20000},  {0x04, 0x40000},
        {0x08, 0x80000}, {0x10, 0x100000}, {0x20, 0x800000}, {0x40, 0},
        {0xFFFFFFC0, 0}, {0x12, 0x120000}, {0x3F, 0x9F0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(InputEventBuilder::flags(WireModifiers(c.bits)), c.flags);
        // Every kind of event but a pinch takes the client's flags.
        InputEventBuilder builder;
        // The same bits must come out unchanged on a hover, a scroll and a key event, not only
        // through the static flags.
        EXPECT_EQ(builder.pointer(P::hover, B::left, {}, 0, 0, WireModifiers(c.bits))[0].flags,
                  c.flags);
        EXPECT_EQ(builder.scroll({}, 0, 1, false, 0, WireModifiers(c.bits))[0].flags, c.flags);
        EXPECT_EQ(builder.key(4, true, WireModifiers(c.bits))[0].flags, c.flags);
    }
}

TEST(InputEventBuilderTest, SaturatingInt32RoundsHalvesAwayFromZeroAndClamps) {
    struct Case {
        float in;
        std::int32_t out;
    };
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3, while 0.49 gives 0. NaN and
    // both infinities give 0. Values past the range clamp to the int32 limits; 2147483648.0f is
    // 2^31, one above the largest int32.
    const Case cases[] = {
        {2.5f, 3},
        {-2.5f, -3},
        {0.5f, 1},
        {-0.5f, -1},
        {0.49f, 0},
        {1.4f, 1},
        {0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {1e10f, 2147483647},
        {-1e10f, -2147483647 - 1},
        {2147483648.0f, 2147483647},
        {-2147483648.0f, -2147483647 - 1},
        {2147483520.0f, 2147483520}, // the largest float below 2^31
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(InputEventBuilder::saturatingInt32(c.in), c.out);
    }
}

TEST(InputEventBuilderTest, ScrollsCarryUnitsWheelsAndPreciseFields) {
    InputEventBuilder builder;
    // deltaX 2.5 and deltaY -2.5 with continuous set. wheel1 comes from deltaY (-2.5 rounds to -3)
    // and wheel2 from deltaX (2.5 rounds to 3). The unit is pixels, and the precise point deltas
    // keep the unrounded values.
    auto e = builder.scroll({30, 40}, 2.5f, -2.5f, true, 0, {});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, T::scrollWheel);
    EXPECT_EQ(e[0].units, ScrollUnit::pixel);
    EXPECT_EQ(e[0].wheelCount, 2u);
    EXPECT_EQ(e[0].wheel1, -3); // vertical from deltaY
    EXPECT_EQ(e[0].wheel2, 3);  // horizontal from deltaX
    EXPECT_TRUE(e[0].continuous);
    EXPECT_EQ(e[0].pointDelta1, -2.5); // unrounded
    EXPECT_EQ(e[0].pointDelta2, 2.5);
    EXPECT_EQ(e[0].momentumPhase, std::nullopt);
    EXPECT_EQ(e[0].x, 30);
    EXPECT_EQ(e[0].y, 40);

    // Not continuous, with momentum phase 3: the unit becomes lines and no point deltas are set. A
    // NaN deltaY gives a wheel of 0, and 1e10 on deltaX clamps to the largest int32.
    e = builder.scroll({0, 0}, 1e10f, std::numeric_limits<float>::quiet_NaN(), false, 3, {});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].units, ScrollUnit::line);
    EXPECT_EQ(e[0].wheel1, 0);
    EXPECT_EQ(e[0].wheel2, 2147483647);
    EXPECT_FALSE(e[0].continuous);
    EXPECT_EQ(e[0].pointDelta1, std::nullopt);
    EXPECT_EQ(e[0].pointDelta2, std::nullopt);
    EXPECT_EQ(e[0].momentumPhase, 3);
}

TEST(InputEventBuilderTest, PinchesBecomeCommandScrollsOfSixtyTimesTheMagnification) {
    struct Case {
        float magnification;
        std::optional<std::int32_t> amount; // nothing posted when absent
    };
    // The amount is sixty times the magnification, rounded as saturatingInt32 rounds. 0.01 × 60 =
    // 0.6 gives 1, and -0.05 × 60 = -3. 0.008 × 60 = 0.48 rounds to 0, and a zero amount posts no
    // event at all. 1e8 × 60 = 6e9 clamps to the largest int32.
    const Case cases[] = {
        {0.008f, std::nullopt}, // 0.48 rounds to 0
        {0.01f, 1},
        {-0.05f, -3},
        {0.5f, 30},
        {0.0f, std::nullopt},
        {1e8f, 2147483647},
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
        {3e38f, std::nullopt}, // the product overflows to infinity
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.magnification);
        InputEventBuilder builder;
        const auto e = builder.magnify({7, 8}, c.magnification);
        if (!c.amount) {
            EXPECT_TRUE(e.empty());
            continue;
        }
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].type, T::scrollWheel);
        EXPECT_EQ(e[0].units, ScrollUnit::pixel);
        EXPECT_EQ(e[0].wheelCount, 1u);
        EXPECT_EQ(e[0].wheel1, *c.amount);
        EXPECT_EQ(e[0].wheel2, 0);
        // A pinch carries the command flag and takes no client flags.
        EXPECT_EQ(e[0].flags, EventFlags::command);
        EXPECT_TRUE(e[0].continuous);
        EXPECT_EQ(e[0].x, 7);
        EXPECT_EQ(e[0].y, 8);
    }
}

TEST(InputEventBuilderTest, KeysPassTheVirtualKeyCodeUntranslated) {
    InputEventBuilder builder;
    // Key codes are passed through untranslated: neither 0x7E nor 0xFFFF is changed, and key
    // events carry no text.
    auto e = builder.key(0x7E, true, WireModifiers::command);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, T::keyDown);
    EXPECT_EQ(e[0].keyCode, 0x7E);
    EXPECT_EQ(e[0].flags, EventFlags::command);
    EXPECT_TRUE(e[0].text.empty());
    e = builder.key(0xFFFF, false, {});
    EXPECT_EQ(e[0].type, T::keyUp);
    EXPECT_EQ(e[0].keyCode, 0xFFFF);
}

// The sizes in UTF-16 units of the chunks the text is cut into, checking that each chunk comes
// as a key-down and a key-up with key code 0, no flags and the same text.
std::vector<std::size_t> chunkSizes(const std::string& utf8, std::u16string* joined = nullptr) {
    // text is static and needs no builder state. Each chunk must come as a key-down followed by a
    // key-up carrying the same text.
    const auto events = InputEventBuilder::text(utf8);
    std::vector<std::size_t> sizes;
    EXPECT_EQ(events.size() % 2, 0u);
    // The i + 1 bound keeps an odd count from reading past the end. The odd count itself fails the
    // check above.
    for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
        EXPECT_EQ(events[i].type, T::keyDown);
        EXPECT_EQ(events[i + 1].type, T::keyUp);
        EXPECT_EQ(events[i].text, events[i + 1].text);
        EXPECT_EQ(events[i].keyCode, 0);
        EXPECT_EQ(events[i].flags, 0u);
        // The chunk text is a u16string, so its size counts UTF-16 units, not bytes or characters.
        sizes.push_back(events[i].text.size());
        if (joined)
            *joined += events[i].text;
    }
    return sizes;
}

TEST(InputEventBuilderTest, TextIsCutIntoChunksThatNeverSplitACharacter) {
    const std::string grinning = "\xF0\x9F\x98\x80"; // 2 units
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
                               "\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6"; // 11 units
    std::string stacked = "e"; // 21 units, one character
    for (int i = 0; i < 20; ++i)
        stacked += "\xCC\x81";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> sizes;
    };
    // Chunks hold at most 20 units and never split a character. 19 letters plus a 2-unit emoji
    // would make 21, so the emoji starts a new chunk, while 18 plus 2 fits in one. A character
    // longer than 20 units gets a chunk of its own.
    const Case cases[] = {
        {"empty", "", {}},
        {"45 letters", std::string(45, 'a'), {20, 20, 5}},
        {"exactly 20", std::string(20, 'a'), {20}},
        {"19 letters and an emoji", std::string(19, 'a') + grinning, {19, 2}},
        {"18 letters and an emoji", std::string(18, 'a') + grinning, {20}},
        {"a family sequence stays whole", std::string(15, 'a') + family, {15, 11}},
        {"a character longer than a chunk travels alone", "x" + stacked + "y", {1, 21, 1}},
        {"decomposed accent stays with its letter", std::string(19, 'a') + "e\xCC\x81", {19, 2}},
        {"line breaks and tabs are characters", "a\r\nb\tc\n", {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chunkSizes(c.text), c.sizes);
    }
}

TEST(InputEventBuilderTest, TextTravelsAsUtf16WithInvalidBytesReplaced) {
    std::u16string joined;
    // The pieces are joined back together and compared as UTF-16. An invalid byte comes out as
    // U+FFFD, as the last expected unit shows.
    chunkSizes("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF", &joined);
    EXPECT_EQ(joined, u"a\u00e9\u20ac\U0001F600\uFFFD");
}

TEST(InputEventBuilderTest, ReleaseLetsGoOfKeysThenButtons) {
    InputEventBuilder builder;
    // Both buttons are pressed with a modifier held, so the cleared flags checked below are not
    // just the default.
    builder.pointer(P::down, B::left, {5, 6}, 1, 0, WireModifiers::shift);
    builder.pointer(P::down, B::right, {5, 6}, 1, 0, WireModifiers::shift);
    // Key-ups come first, one per key code in the given order, then a mouse-up for each button at
    // the last pointer position (5, 6). Every release carries no flags, and nothing is left held
    // afterwards.
    const auto e = builder.release({B::left, B::right}, {0x00, 0x38});
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].type, T::keyUp);
    EXPECT_EQ(e[0].keyCode, 0x00);
    EXPECT_EQ(e[1].type, T::keyUp);
    EXPECT_EQ(e[1].keyCode, 0x38);
    EXPECT_EQ(e[2].type, T::leftMouseUp);
    EXPECT_EQ(e[3].type, T::rightMouseUp);
    EXPECT_EQ(e[3].x, 5);
    EXPECT_EQ(e[3].y, 6);
    for (const auto& one : e)
        EXPECT_EQ(one.flags, 0u);
    EXPECT_TRUE(builder.buttonsDown().empty());
}

} // namespace
} // namespace zelto
