// The requests the wlroots poster's virtual keyboard sends, in order, for keys and typed text.
#include "host/platform/wlroots/VirtualKeyboardTyping.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

constexpr std::uint32_t kA = 30;
constexpr std::uint32_t k1 = 2;
constexpr std::uint32_t kLeftShift = 42;

// Each request as a line: "keymap", "key 30 down", "mods 1 0 0 0".
struct RecordedRequests final : VirtualKeyboardRequests {
    std::vector<std::string> sent;
    bool keymap(const std::string& text) override {
        sent.push_back(text.empty() ? "empty keymap" : "keymap");
        return true;
    }
    void key(std::uint32_t evdevKey, bool pressed) override {
        sent.push_back("key " + std::to_string(evdevKey) + (pressed ? " down" : " up"));
    }
    void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                   std::uint32_t group) override {
        sent.push_back("mods " + std::to_string(depressed) + " " + std::to_string(latched) + " " +
                       std::to_string(locked) + " " + std::to_string(group));
    }
};

std::string mods(std::uint32_t depressed) {
    return "mods " + std::to_string(depressed) + " 0 0 0";
}

std::string key(std::uint32_t evdevKey, bool pressed) {
    return "key " + std::to_string(evdevKey) + (pressed ? " down" : " up");
}

// A typed capital or shifted symbol goes inside Shift set and cleared, on the key that carries it;
// Shift is set for that key alone.
TEST(VirtualKeyboardTypingTest, TypedCharactersGoInsideTheirLevelsModifiers) {
    const std::uint32_t shift = VirtualKeymap().modifierMask(XKB_MOD_NAME_SHIFT);
    ASSERT_NE(shift, 0u);
    const struct {
        const char* what;
        std::uint32_t keysym;
        std::vector<std::string> expected;
    } rows[] = {
        {"A", XKB_KEY_A, {mods(shift), key(kA, true), key(kA, false), mods(0)}},
        {"!", XKB_KEY_exclam, {mods(shift), key(k1, true), key(k1, false), mods(0)}},
        {"a", XKB_KEY_a, {mods(0), key(kA, true), key(kA, false), mods(0)}},
        {"1", XKB_KEY_1, {mods(0), key(k1, true), key(k1, false), mods(0)}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        RecordedRequests requests;
        VirtualKeyboardTyping typing(requests);
        typing.keysym(r.keysym, true);
        typing.keysym(r.keysym, false);
        EXPECT_EQ(requests.sent, r.expected);
    }
}

// A Shift the client holds stays held around a typed lower-case letter, which is typed without
// it; its own press and release carry their modifiers.
TEST(VirtualKeyboardTypingTest, HeldModifiersArePutBackAfterATypedCharacter) {
    const std::uint32_t shift = VirtualKeymap().modifierMask(XKB_MOD_NAME_SHIFT);
    RecordedRequests requests;
    VirtualKeyboardTyping typing(requests);
    typing.keycode(kLeftShift, true);
    typing.keysym(XKB_KEY_a, true);
    typing.keysym(XKB_KEY_a, false);
    typing.keycode(kLeftShift, false);
    // A plain key changes no modifiers: nothing follows it.
    typing.keycode(kA, true);
    typing.keycode(kA, false);
    EXPECT_EQ(requests.sent,
              (std::vector<std::string>{key(kLeftShift, true), mods(shift), mods(0), key(kA, true),
                                        key(kA, false), mods(shift), key(kLeftShift, false),
                                        mods(0), key(kA, true), key(kA, false)}));
}

// A character no key of the layout carries needs the keymap sent again before its key; a
// release of a character never pressed sends nothing.
TEST(VirtualKeyboardTypingTest, ACharacterOffTheLayoutSendsItsKeymapFirst) {
    RecordedRequests requests;
    VirtualKeyboardTyping typing(requests);
    typing.keysym(XKB_KEY_EuroSign, true);
    ASSERT_EQ(requests.sent.size(), 3u);
    EXPECT_EQ(requests.sent[0], "keymap");
    EXPECT_EQ(requests.sent[1], mods(0));
    EXPECT_EQ(requests.sent[2].rfind("key ", 0), 0u);
    EXPECT_NE(requests.sent[2].find(" down"), std::string::npos);
    typing.keysym(XKB_KEY_EuroSign, false);
    typing.keysym(XKB_KEY_EuroSign, false);
    typing.keysym(XKB_KEY_B, false);
    EXPECT_EQ(requests.sent.size(), 5u);
}

} // namespace
} // namespace zelto
