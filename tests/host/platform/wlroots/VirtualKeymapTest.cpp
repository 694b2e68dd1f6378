#include "host/platform/wlroots/VirtualKeymap.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <memory>

namespace zelto {
namespace {

constexpr std::uint32_t kKeyA = 30;
constexpr std::uint32_t kKey1 = 2;
constexpr std::uint32_t kKeyLeftShift = 42;
constexpr std::uint32_t kKeyCapsLock = 58;

// The keysym an uploaded keymap's text gives a key at its first level, compiled afresh as the
// compositor does.
xkb_keysym_t keysymInUpload(const std::string& text, std::uint32_t evdevKey) {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), xkb_context_unref);
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                   XKB_KEYMAP_COMPILE_NO_FLAGS),
        xkb_keymap_unref);
    if (!keymap)
        return XKB_KEY_NoSymbol;
    const xkb_keysym_t* syms = nullptr;
    return xkb_keymap_key_get_syms_by_level(keymap.get(), evdevKey + 8, 0, 0, &syms) == 1
               ? syms[0]
               : XKB_KEY_NoSymbol;
}

TEST(VirtualKeymapTest, TypesTheLayoutsCharactersOnTheirKeyAndLevel) {
    VirtualKeymap keymap;
    const std::uint32_t shift = keymap.modifierMask(XKB_MOD_NAME_SHIFT);
    ASSERT_NE(shift, 0u);
    const struct {
        std::uint32_t keysym;
        VirtualKeymap::Typing expected;
    } rows[] = {
        {XKB_KEY_a, {kKeyA, 0, false}},
        // A capital through Shift, not Caps Lock, which would stay on the client's side.
        {XKB_KEY_A, {kKeyA, shift, false}},
        {XKB_KEY_1, {kKey1, 0, false}},
        {XKB_KEY_exclam, {kKey1, shift, false}},
        {XKB_KEY_space, {57, 0, false}},
        {XKB_KEY_question, {53, shift, false}},
        {XKB_KEY_asciitilde, {41, shift, false}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(keymap.type(row.keysym), row.expected) << std::hex << row.keysym;
    EXPECT_EQ(keymap.type(XKB_KEY_NoSymbol), std::nullopt);
}

TEST(VirtualKeymapTest, ACharacterNoKeyCarriesGoesToASpareKeyOfAnUploadedKeymap) {
    VirtualKeymap keymap;
    const std::string layout = keymap.text();
    const auto& spares = keymap.spareKeys();
    ASSERT_GE(spares.size(), VirtualKeymap::kSpareKeys);
    // KEY_UNKNOWN stays empty: the poster taps it to type nothing.
    EXPECT_EQ(std::count(spares.begin(), spares.end(), 240u), 0);
    EXPECT_EQ(keysymInUpload(layout, spares[0]), XKB_KEY_NoSymbol);

    const auto euro = keymap.type(XKB_KEY_EuroSign);
    EXPECT_EQ(euro, (VirtualKeymap::Typing{spares[0], 0, true}));
    EXPECT_EQ(keysymInUpload(keymap.text(), spares[0]), XKB_KEY_EuroSign);
    // The layout's own keys are untouched.
    EXPECT_EQ(keysymInUpload(keymap.text(), kKeyA), XKB_KEY_a);
    // Typed again it needs no new keymap; a character beyond the classic keysyms too.
    EXPECT_EQ(keymap.type(XKB_KEY_EuroSign), (VirtualKeymap::Typing{spares[0], 0, false}));
    const auto smiley = keymap.type(0x100263a);
    EXPECT_EQ(smiley, (VirtualKeymap::Typing{spares[1], 0, true}));
    EXPECT_EQ(keysymInUpload(keymap.text(), spares[1]), 0x100263au);
    EXPECT_EQ(keysymInUpload(keymap.text(), spares[0]), XKB_KEY_EuroSign);
}

TEST(VirtualKeymapTest, SpareKeysAreGivenAgainLeastRecentlyTypedFirst) {
    VirtualKeymap keymap;
    const auto spares = keymap.spareKeys();
    // Characters the US layout lacks, one more than there are spare keys in use.
    const std::uint32_t missing[] = {XKB_KEY_EuroSign, XKB_KEY_ntilde,     XKB_KEY_ssharp,
                                     XKB_KEY_eacute,   XKB_KEY_egrave,     XKB_KEY_agrave,
                                     XKB_KEY_ccedilla, XKB_KEY_udiaeresis, 0x100263a};
    static_assert(std::size(missing) == VirtualKeymap::kSpareKeys + 1);
    for (std::size_t i = 0; i < VirtualKeymap::kSpareKeys; ++i)
        ASSERT_EQ(keymap.type(missing[i]), (VirtualKeymap::Typing{spares[i], 0, true})) << i;
    // The euro sign typed again is the newest: the next character takes the n-tilde's key.
    EXPECT_FALSE(keymap.type(XKB_KEY_EuroSign)->keymapChanged);
    EXPECT_EQ(keymap.type(missing[8]), (VirtualKeymap::Typing{spares[1], 0, true}));
    EXPECT_EQ(keysymInUpload(keymap.text(), spares[1]), 0x100263au);
    EXPECT_EQ(keymap.type(XKB_KEY_EuroSign), (VirtualKeymap::Typing{spares[0], 0, false}));
    // The n-tilde comes back on the oldest key then, the sharp s's.
    EXPECT_EQ(keymap.type(XKB_KEY_ntilde), (VirtualKeymap::Typing{spares[2], 0, true}));
    EXPECT_EQ(keysymInUpload(keymap.text(), spares[0]), XKB_KEY_EuroSign);
}

TEST(VirtualKeymapTest, TheMirroredStateFollowsKeysAndKeepsHeldOnesAcrossANewKeymap) {
    VirtualKeymap keymap;
    const std::uint32_t shift = keymap.modifierMask(XKB_MOD_NAME_SHIFT);
    const std::uint32_t caps = keymap.modifierMask(XKB_MOD_NAME_CAPS);
    EXPECT_EQ(keymap.modifiers(), (VirtualKeymap::Modifiers{}));
    keymap.keyChanged(kKeyCapsLock, true);
    keymap.keyChanged(kKeyCapsLock, false);
    keymap.keyChanged(kKeyLeftShift, true);
    EXPECT_EQ(keymap.modifiers(), (VirtualKeymap::Modifiers{shift, 0, caps, 0}));
    // A release of a key never pressed changes nothing.
    keymap.keyChanged(kKeyA, false);
    EXPECT_EQ(keymap.modifiers(), (VirtualKeymap::Modifiers{shift, 0, caps, 0}));
    // A new keymap starts a fresh state with the held keys pressed again, as the compositor's.
    ASSERT_TRUE(keymap.type(XKB_KEY_EuroSign)->keymapChanged);
    EXPECT_EQ(keymap.modifiers(), (VirtualKeymap::Modifiers{shift, 0, 0, 0}));
    keymap.keyChanged(kKeyLeftShift, false);
    EXPECT_EQ(keymap.modifiers(), (VirtualKeymap::Modifiers{}));
}

} // namespace
} // namespace zelto
