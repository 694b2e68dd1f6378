#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/platform/linux/XKeyTable.h"
#include "host/platform/x11/XKeyboardMapping.h"
#include "host/platform/x11/XTestPoster.h"
#include "tests/host/platform/x11/XRecorderProcess.h"
#include "tests/support/SyntheticEvents.h"

namespace zelto {
namespace {

using test::keyEvent;
using test::mouse;
using test::XRecorderProcess;
using T = SyntheticEventType;
using Lines = std::vector<std::string>;

SyntheticEvent wheel(ScrollUnit units, std::int32_t w1, std::int32_t w2, std::uint64_t flags = 0) {
    SyntheticEvent e;
    e.type = T::scrollWheel;
    e.units = units;
    e.wheelCount = 2;
    e.wheel1 = w1;
    e.wheel2 = w2;
    e.x = 500;
    e.y = 500;
    e.flags = flags;
    return e;
}

SyntheticEvent textEvent(bool down, std::u16string text) {
    SyntheticEvent e;
    e.type = down ? T::keyDown : T::keyUp;
    e.text = std::move(text);
    return e;
}

// Only lines of one kind (e.g. "press"), so motion noise does not matter where it is not tested.
Lines only(const Lines& lines, const std::string& prefix) {
    Lines out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

class XTestPosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display (DISPLAY is not set)";
        poster_ = std::make_unique<XTestPoster>();
        if (!poster_->isAvailable())
            GTEST_SKIP() << "the X display cannot be opened or has no XTEST";
        recorder_ = std::make_unique<XRecorderProcess>();
        // Start from a known place, with the recorder's lines so far set aside.
        post({mouse(T::mouseMoved, 1, 1)});
        recorder_->events();
    }

    void post(const std::vector<SyntheticEvent>& events) {
        for (const auto& e : events)
            poster_->post(e);
        poster_->sync();
    }
    Lines events() { return recorder_->events(); }

    std::unique_ptr<XTestPoster> poster_;
    std::unique_ptr<XRecorderProcess> recorder_;
};

TEST_F(XTestPosterTest, PointerMovesAbsolutelyAndPressesTheMappedButtons) {
    post({mouse(T::mouseMoved, 100.4, 200.6)});
    EXPECT_EQ(events(), (Lines{"motion 100 201 0"}));

    // Left, right and middle are X buttons 1, 3 and 2; a drag is the motion with the button held
    // (its bit in the state: 0x100 << (button - 1)).
    struct Case {
        std::uint32_t button;
        T down, drag, up;
        int xButton;
        unsigned mask;
    };
    for (const Case& c :
         {Case{0, T::leftMouseDown, T::leftMouseDragged, T::leftMouseUp, 1, 0x100},
          Case{1, T::rightMouseDown, T::rightMouseDragged, T::rightMouseUp, 3, 0x400},
          Case{2, T::otherMouseDown, T::otherMouseDragged, T::otherMouseUp, 2, 0x200}}) {
        SCOPED_TRACE(c.xButton);
        post({mouse(c.down, 300, 400, c.button), mouse(c.drag, 310, 420, c.button),
              mouse(c.up, 320, 430, c.button)});
        const std::string b = std::to_string(c.xButton);
        EXPECT_EQ(events(), (Lines{"motion 300 400 0", "press " + b + " 300 400 0",
                                   "motion 310 420 " + std::to_string(c.mask),
                                   "motion 320 430 " + std::to_string(c.mask),
                                   "release " + b + " 320 430 " + std::to_string(c.mask)}));
    }
    EXPECT_EQ(recorder_->answer("pointer"), "pointer 320 430 0");
}

TEST_F(XTestPosterTest, AnUpForAButtonItNeverPressedOnlyMoves) {
    post({mouse(T::leftMouseUp, 50, 60)});
    EXPECT_EQ(events(), (Lines{"motion 50 60 0"}));
}

TEST_F(XTestPosterTest, ScrollsAsWheelClicks) {
    struct Case {
        const char* name;
        std::vector<SyntheticEvent> posted;
        Lines presses;
    };
    const Case cases[] = {
        {"lines up and down",
         {wheel(ScrollUnit::line, 2, 0), wheel(ScrollUnit::line, -1, 0)},
         {"press 4 500 500 0", "press 4 500 500 0", "press 5 500 500 0"}},
        {"lines left and right",
         {wheel(ScrollUnit::line, 0, 1), wheel(ScrollUnit::line, 0, -2)},
         {"press 6 500 500 0", "press 7 500 500 0", "press 7 500 500 0"}},
        // 10 + 10 pixels make one click of 15 with 5 left over; 5 more + 5 kept make nothing yet.
        {"pixels gathered into clicks",
         {wheel(ScrollUnit::pixel, 10, 0), wheel(ScrollUnit::pixel, 10, 0),
          wheel(ScrollUnit::pixel, 5, 0)},
         {"press 4 500 500 0"}},
        {"pixels starting afresh on a change of direction",
         {wheel(ScrollUnit::pixel, -10, 0), wheel(ScrollUnit::pixel, -10, 0)},
         {"press 5 500 500 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        post(c.posted);
        EXPECT_EQ(only(events(), "press"), c.presses);
    }
}

TEST_F(XTestPosterTest, AHugeScrollIsCappedInClicks) {
    post({wheel(ScrollUnit::line, 2147483647, 0)});
    EXPECT_EQ(only(events(), "press").size(), static_cast<std::size_t>(XTestPoster::kMaxClicks));
}

TEST_F(XTestPosterTest, AnEventsFlagsHoldForThatEventAlone) {
    // Command+C: Control is pressed for the flag, the key arrives with Control in its state
    // (0x4), and the modifier is let go right after each event.
    post({keyEvent(true, 0x08, EventFlags::command), keyEvent(false, 0x08, EventFlags::command)});
    EXPECT_EQ(events(), (Lines{"keypress 37 0 ffe3 -", "keypress 54 4 63 U+0063",
                               "keyrelease 37 4 ffe3 -", "keypress 37 0 ffe3 -",
                               "keyrelease 54 4 63 U+0063", "keyrelease 37 4 ffe3 -"}));

    // Shift+A types a capital; Option is Alt (state 0x8); an event without flags has none.
    post({keyEvent(true, 0x00, EventFlags::shift), keyEvent(false, 0x00, 0),
          keyEvent(true, 0x00, EventFlags::alternate), keyEvent(false, 0x00, 0)});
    EXPECT_EQ(events(),
              (Lines{"keypress 50 0 ffe1 -", "keypress 38 1 41 U+0041", "keyrelease 50 1 ffe1 -",
                     "keyrelease 38 0 61 U+0061", "keypress 64 0 ffe9 -", "keypress 38 8 61 U+0061",
                     "keyrelease 64 8 ffe9 -", "keyrelease 38 0 61 U+0061"}));

    // A Shift-click and a Control-scroll: the modifier is down for the press and the wheel, and
    // nothing is held afterwards.
    post({mouse(T::leftMouseDown, 40, 50, 0, EventFlags::shift),
          mouse(T::leftMouseUp, 40, 50, 0, EventFlags::shift),
          wheel(ScrollUnit::line, 1, 0, EventFlags::control)});
    const Lines lines = events();
    EXPECT_EQ(only(lines, "press"), (Lines{"press 1 40 50 1", "press 4 500 500 4"}));
    EXPECT_EQ(
        only(lines, "keyrelease"),
        (Lines{"keyrelease 50 257 ffe1 -", "keyrelease 50 1 ffe1 -", "keyrelease 37 4 ffe3 -"}));
    EXPECT_EQ(recorder_->answer("keys"), "keys");
    EXPECT_EQ(recorder_->answer("pointer"), "pointer 500 500 0");
}

TEST_F(XTestPosterTest, AModifierKeyTheClientHoldsStaysDownUntilItsOwnKeyUp) {
    // The client presses Shift itself (with the flag already set, as keyboards report it), then
    // types with it: no second Shift, and Shift stays down between events.
    post({keyEvent(true, 0x38, EventFlags::shift), keyEvent(true, 0x00, EventFlags::shift),
          keyEvent(false, 0x00, EventFlags::shift)});
    EXPECT_EQ(events(), (Lines{"keypress 50 0 ffe1 -", "keypress 38 1 41 U+0041",
                               "keyrelease 38 1 41 U+0041"}));
    EXPECT_EQ(recorder_->answer("keys"), "keys 50");
    // A click in between leaves it held as well.
    post({mouse(T::leftMouseDown, 60, 70), mouse(T::leftMouseUp, 60, 70)});
    EXPECT_EQ(only(events(), "press"), (Lines{"press 1 60 70 1"}));
    EXPECT_EQ(recorder_->answer("keys"), "keys 50");

    post({keyEvent(false, 0x38, 0)});
    EXPECT_EQ(events(), (Lines{"keyrelease 50 1 ffe1 -"}));
    EXPECT_EQ(recorder_->answer("keys"), "keys");

    // The right Shift key of the client meets the flag as well.
    post({keyEvent(true, 0x3C, 0), keyEvent(true, 0x00, EventFlags::shift),
          keyEvent(false, 0x00, EventFlags::shift), keyEvent(false, 0x3C, EventFlags::shift)});
    EXPECT_EQ(events(), (Lines{"keypress 62 0 ffe2 -", "keypress 38 1 41 U+0041",
                               "keyrelease 38 1 41 U+0041", "keyrelease 62 1 ffe2 -"}));
    EXPECT_EQ(recorder_->answer("keys"), "keys");
}

TEST_F(XTestPosterTest, AKeyUpForAKeyItNeverPressedPostsNothing) {
    post({keyEvent(false, 0x00), keyEvent(true, 0x3F) /* Fn: no counterpart */});
    EXPECT_EQ(events(), Lines{});
}

// The characters of the key presses, in order ("-" for keys without one, such as Shift).
Lines typed(const Lines& lines) {
    Lines out;
    for (const auto& l : only(lines, "keypress ")) {
        std::istringstream in(l);
        std::string word, keycode, state, keysym, text;
        in >> word >> keycode >> state >> keysym >> text;
        out.push_back(text);
    }
    return out;
}

TEST_F(XTestPosterTest, TypesTextThroughExistingAndRemappedKeysAndRestoresTheMapping) {
    const std::string before = recorder_->answer("mapping");
    const std::u16string text = u"a\u00e9\u20ac\U0001F600A";
    post({textEvent(true, text), textEvent(false, text)});
    // A capital goes through Shift on its own key; the others through spare keycodes.
    EXPECT_EQ(typed(events()), (Lines{"U+0061", "U+00E9", "U+20AC", "U+1F600", "-", "U+0041"}));
    EXPECT_NE(recorder_->answer("mapping"), before);

    poster_->settle();
    poster_->sync();
    EXPECT_EQ(recorder_->answer("mapping"), before);
    EXPECT_EQ(recorder_->answer("keys"), "keys");
}

TEST_F(XTestPosterTest, LineBreaksAndTabsAreKeysAndControlCharactersTypeNothing) {
    const std::u16string text = u"x\r\ny\nz\t\u0001";
    post({textEvent(true, text)});
    EXPECT_EQ(only(events(), "keypress"),
              (Lines{"keypress 53 0 78 U+0078", "keypress 36 0 ff0d -", "keypress 29 0 79 U+0079",
                     "keypress 36 0 ff0d -", "keypress 52 0 7a U+007A", "keypress 23 0 ff09 -"}));
}

// Applications look a key up after its event arrives, so a text may use as many different
// remapped characters as the pool holds before a keycode is taken again.
TEST_F(XTestPosterTest, APoolsWorthOfDifferentCharactersEachKeepTheirOwnKeycode) {
    const std::string before = recorder_->answer("mapping");
    std::u16string text;
    Lines expected;
    for (char16_t c = 0x0410; c < 0x0410 + XKeyboardMapping::kPoolSize; ++c) {
        text += c;
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
        expected.push_back(buf);
    }
    text += u"\u0410\u0410"; // a character typed again reuses its key
    expected.insert(expected.end(), {"U+0410", "U+0410"});
    post({textEvent(true, text)});
    EXPECT_EQ(typed(events()), expected);
    poster_->settle();
    poster_->sync();
    EXPECT_EQ(recorder_->answer("mapping"), before);
}

TEST_F(XTestPosterTest, LetsGoOfEverythingItHoldsWhenDestroyed) {
    post({mouse(T::leftMouseDown, 700, 300), keyEvent(true, 0x00, EventFlags::shift),
          keyEvent(true, 0x31)});
    events();
    EXPECT_NE(recorder_->answer("pointer"), "pointer 700 300 0");
    poster_.reset();
    EXPECT_EQ(recorder_->answer("pointer"), "pointer 700 300 0");
    EXPECT_EQ(recorder_->answer("keys"), "keys");
}

TEST(XTestPosterWithoutDisplayTest, IsUnavailableAndPostsNothing) {
    XTestPoster poster(":987654");
    EXPECT_FALSE(poster.isAvailable());
    poster.post(mouse(T::leftMouseDown, 1, 1));
    poster.settle();
    poster.sync();
}

// The virtual key codes of a client keyboard land on the X keys that give the same symbols on a
// US keyboard (read from the running server's own mapping).
TEST(XKeyTableTest, VirtualKeysGiveTheSameSymbolsOnTheXServer) {
    struct Case {
        std::uint16_t vk;
        std::uint32_t keysym;
    };
    const Case cases[] = {
        // Letters.
        {0x00, 'a'},
        {0x0B, 'b'},
        {0x08, 'c'},
        {0x02, 'd'},
        {0x0E, 'e'},
        {0x03, 'f'},
        {0x05, 'g'},
        {0x04, 'h'},
        {0x22, 'i'},
        {0x26, 'j'},
        {0x28, 'k'},
        {0x25, 'l'},
        {0x2E, 'm'},
        {0x2D, 'n'},
        {0x1F, 'o'},
        {0x23, 'p'},
        {0x0C, 'q'},
        {0x0F, 'r'},
        {0x01, 's'},
        {0x11, 't'},
        {0x20, 'u'},
        {0x09, 'v'},
        {0x0D, 'w'},
        {0x07, 'x'},
        {0x10, 'y'},
        {0x06, 'z'},
        // Digits.
        {0x1D, '0'},
        {0x12, '1'},
        {0x13, '2'},
        {0x14, '3'},
        {0x15, '4'},
        {0x17, '5'},
        {0x16, '6'},
        {0x1A, '7'},
        {0x1C, '8'},
        {0x19, '9'},
        // Punctuation.
        {0x1B, '-'},
        {0x18, '='},
        {0x21, '['},
        {0x1E, ']'},
        {0x29, ';'},
        {0x27, '\''},
        {0x32, '`'},
        {0x2A, '\\'},
        {0x2B, ','},
        {0x2F, '.'},
        {0x2C, '/'},
        {0x31, ' '},
        // Editing.
        {0x24, 0xff0d},
        {0x30, 0xff09},
        {0x33, 0xff08},
        {0x35, 0xff1b},
        {0x75, 0xffff},
        {0x72, 0xff63},
        // Function keys.
        {0x7A, 0xffbe},
        {0x78, 0xffbf},
        {0x63, 0xffc0},
        {0x76, 0xffc1},
        {0x60, 0xffc2},
        {0x61, 0xffc3},
        {0x62, 0xffc4},
        {0x64, 0xffc5},
        {0x65, 0xffc6},
        {0x6D, 0xffc7},
        {0x67, 0xffc8},
        {0x6F, 0xffc9},
        // Navigation.
        {0x73, 0xff50},
        {0x77, 0xff57},
        {0x74, 0xff55},
        {0x79, 0xff56},
        {0x7B, 0xff51},
        {0x7E, 0xff52},
        {0x7C, 0xff53},
        {0x7D, 0xff54},
        // Keypad (its first level: the navigation or digit symbol Num Lock chooses).
        {0x4C, 0xff8d},
        {0x43, 0xffaa},
        {0x45, 0xffab},
        {0x4E, 0xffad},
        {0x4B, 0xffaf},
        {0x47, 0xff7f},
        {0x52, 0xff9e},
        {0x53, 0xff9c},
        {0x5B, 0xff97},
        {0x5C, 0xff9a},
        // Modifiers: Command as Control, Option as Alt.
        {0x37, 0xffe3},
        {0x36, 0xffe4},
        {0x3B, 0xffe3},
        {0x3E, 0xffe4},
        {0x38, 0xffe1},
        {0x3C, 0xffe2},
        {0x3A, 0xffe9},
        {0x39, 0xffe5},
    };
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display (DISPLAY is not set)";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto* reply = xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(
            c, setup->min_keycode,
            static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    ASSERT_NE(reply, nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int width = reply->keysyms_per_keycode;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "virtual key 0x" << std::hex << c.vk);
        const auto keycode = xKeycodeForVirtualKey(c.vk);
        ASSERT_TRUE(keycode.has_value());
        EXPECT_EQ(syms[(*keycode - setup->min_keycode) * width], c.keysym);
    }
    free(reply);
    xcb_disconnect(c);
}

TEST(XKeyTableTest, KeysWithoutACounterpartHaveNoKeycode) {
    for (std::uint16_t vk : {0x3F /* Fn */, 0x34, 0x80, 0xFFFF})
        EXPECT_FALSE(xKeycodeForVirtualKey(vk).has_value()) << vk;
}

} // namespace
} // namespace zelto
