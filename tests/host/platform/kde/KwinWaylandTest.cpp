/*
 * Checks two pieces of the kwin Wayland client's logic without a running compositor. The first is
 * how reported outputs become displays in logical points, keeping their pixel sizes and a main
 * display. The second is how a keysym is placed on a key, plus the modifiers of its level, inside
 * keymap text that libxkbcommon compiles here from rule names.
 */
#include "host/platform/kde/KwinWayland.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <ostream>

#include "host/platform/wayland/ConnectorDisplays.h"

namespace zelto {

// Lets gtest print a KeyPlacement in failure messages; for example key 30 with shift prints "key
// 30 with 42".
void PrintTo(const KeyPlacement& p, std::ostream* os) {
    *os << "key " << p.key << " with";
    for (auto m : p.modifiers)
        *os << " " << m;
}

namespace {

TEST(KwinDisplaysTest, OutputsBecomeDisplaysInLogicalPointsWithTheirPixelSizes) {
    // Two outputs side by side: a 2560x1440 one at scale 2 (1280x720 points), a 1920x1080 one
    // at a fractional 1.5 (1280x720 points), and an output without a mode (off).
    std::vector<KwinOutput> outputs = {
        {"DP-1", "", 1280, 0, 1280, 720, 1920, 1080, 2},
        {"eDP-1", "", 0, 0, 1280, 720, 2560, 1440, 2},
        {"HDMI-1", "", 2560, 0, 0, 0, 0, 0, 1},
    };
    // HDMI-1 has no mode, so it yields no display; the other two keep their input order.
    const auto displays = displaysFromOutputs(outputs);
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].name, "DP-1");
    EXPECT_EQ(displays[0].id, displayIDForConnector("DP-1"));
    EXPECT_EQ(displays[0].bounds, (Rect{1280, 0, 1280, 720}));
    EXPECT_EQ(displays[0].pixelWidth, 1920);
    EXPECT_EQ(displays[0].pixelHeight, 1080);
    // The scale comes from pixels over points, 1920 / 1280 = 1.5, not from the integer 2 the
    // output reports.
    EXPECT_DOUBLE_EQ(displays[0].scale, 1.5);
    EXPECT_FALSE(displays[0].isMain);
    EXPECT_EQ(displays[1].bounds, (Rect{0, 0, 1280, 720}));
    EXPECT_DOUBLE_EQ(displays[1].scale, 2.0);
    // The main display is the one at the origin, even though it is listed second.
    EXPECT_TRUE(displays[1].isMain); // the one at the origin
}

TEST(KwinDisplaysTest, WithoutXdgOutputTheSizeIsTheModeOverTheScaleAndTheFirstIsMain) {
    // Logical size 0x0 means no xdg-output size, so the bounds become the mode over the scale:
    // 2560 / 2 = 1280 and 1440 / 2 = 720.
    const auto displays = displaysFromOutputs({{"Virtual-0", "", 100, 50, 0, 0, 2560, 1440, 2}});
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].bounds, (Rect{100, 50, 1280, 720}));
    EXPECT_DOUBLE_EQ(displays[0].scale, 2.0);
    EXPECT_TRUE(displays[0].isMain);
}

// A keymap's text, as kwin sends it, compiled from rule names.
std::string keymapText(const char* layout, const char* variant = "") {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", layout, variant, ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // xkb_keymap_get_as_string returns a malloc'd copy, so free releases it; a keymap that failed
    // to compile yields null text and an empty result.
    std::unique_ptr<char, decltype(&free)> text(
        keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr, free);
    // The text is already copied out, so the keymap and the context can be released before
    // returning.
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return text ? text.get() : "";
}

TEST(KwinKeymapTest, AKeysymIsTypedThroughTheKeyThatCarriesItWithItsLevelsModifiers) {
    // Keys and modifiers are Linux input event codes (left shift and right alt), not xkb keycodes,
    // which are 8 higher.
    constexpr std::uint32_t kShift = 42, kRightAlt = 100;
    const std::string us = keymapText("us");
    const std::string de = keymapText("de");
    // Without installed layout data, every case would come back empty and the table would fail for
    // the wrong reason.
    ASSERT_FALSE(us.empty());
    ASSERT_FALSE(de.empty());
    struct Case {
        const std::string* keymap;
        std::uint32_t keysym;
        std::optional<KeyPlacement> expected;
    } cases[] = {
        {&us, XKB_KEY_a, KeyPlacement{30, {}}},
        {&us, XKB_KEY_A, KeyPlacement{30, {kShift}}},
        {&us, XKB_KEY_exclam, KeyPlacement{2, {kShift}}},
        {&us, XKB_KEY_1, KeyPlacement{2, {}}},
        {&us, XKB_KEY_space, KeyPlacement{57, {}}},
        {&us, 0x01000000u + 0x4E2D, std::nullopt},              // no key carries it
        {&de, XKB_KEY_z, KeyPlacement{21, {}}},                 // where the German layout puts it
        {&de, XKB_KEY_at, KeyPlacement{16, {kRightAlt}}},       // AltGr+Q
        {&de, XKB_KEY_braceleft, KeyPlacement{8, {kRightAlt}}}, // AltGr+7
        {&de, XKB_KEY_bar, KeyPlacement{86, {kRightAlt}}},      // AltGr+< (the 105th key)
        {&de, XKB_KEY_greater, KeyPlacement{86, {kShift}}},
    };
    // The keysym is printed in hex, so a failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(placeKeysym(*c.keymap, c.keysym), c.expected) << std::hex << c.keysym;
    // Empty or unparsable keymap text yields no placement rather than an error.
    EXPECT_EQ(placeKeysym("", XKB_KEY_a), std::nullopt); // no keymap yet
    EXPECT_EQ(placeKeysym("not a keymap", XKB_KEY_a), std::nullopt);
}

} // namespace
} // namespace zelto
