/*
 * Tests HeldKeys, which turns an event's modifier flags and the keys it posts into presses and
 * releases sent to a callback. Flag keys go down before an event's first key and come up at its
 * end in reverse order, unless the client already holds that modifier. Each case is a script of
 * Step values that run() plays against a fresh HeldKeys, recording "+code" or "-code" per key
 * sent, so the expected list is the exact sequence. Both numberings are checked.
 */
#include "host/platform/linux/HeldKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/platform/EventPoster.h"

namespace zelto {
namespace {

// X keycodes: Shift 50/62, Control 37/105, Alt 64/108; 38 is an ordinary key ("a").
constexpr std::uint32_t kA = 38;
constexpr std::uint32_t kLeftShift = 50;
constexpr std::uint32_t kRightShift = 62;
constexpr std::uint32_t kLeftControl = 37;
constexpr std::uint32_t kLeftAlt = 64;

// One step of a poster: an event begun with its flags, what it posts, its end.
struct Step {
    // begin, keyDown, keyUp and end map onto beginEvent, key and releaseFlagKeys; pressFlags and
    // releaseHeld call pressFlagKeys and releaseHeld.
    enum Kind { begin, pressFlags, keyDown, keyUp, end, releaseHeld } kind;
    std::uint64_t value = 0; // the flags of `begin`, the key of keyDown/keyUp
};

std::vector<std::string> run(HeldKeys::Numbering numbering, const std::vector<Step>& steps) {
    std::vector<std::string> sent;
    HeldKeys keys(numbering, [&](std::uint32_t key, bool down) {
        sent.push_back((down ? "+" : "-") + std::to_string(key));
    });
    for (const auto& s : steps) {
        switch (s.kind) {
        case Step::begin:
            keys.beginEvent(s.value);
            break;
        case Step::pressFlags:
            keys.pressFlagKeys();
            break;
        case Step::keyDown:
            keys.key(static_cast<std::uint32_t>(s.value), true);
            break;
        case Step::keyUp:
            keys.key(static_cast<std::uint32_t>(s.value), false);
            break;
        case Step::end:
            keys.releaseFlagKeys();
            break;
        case Step::releaseHeld:
            keys.releaseHeld();
            break;
        }
    }
    return sent;
}

TEST(HeldKeysTest, FlagsHoldForOneEventUnlessTheClientHoldsTheModifier) {
    using S = Step;
    using L = std::vector<std::string>;
    const auto shift = EventFlags::shift;
    const auto shiftControl = EventFlags::shift | EventFlags::control;
    // In the client's-own-Shift case, right Shift (62) goes down in an event without flags and
    // stays down past its end. The next event's Shift flag then sends no 50, because a Shift is
    // already held, and the third event's release of 62 sends only -62.
    const struct {
        const char* name;
        std::vector<Step> steps;
        L sent;
    } cases[] = {
        {"a key with Shift: pressed before, released after",
         {{S::begin, shift}, {S::keyDown, kA}, {S::end}},
         L{"+50", "+38", "-50"}},
        {"Command counts as Control; released last pressed first",
         {{S::begin, EventFlags::command | EventFlags::alternate}, {S::keyDown, kA}, {S::end}},
         L{"+37", "+64", "+38", "-64", "-37"}},
        {"pressed once per event however often asked",
         {{S::begin, shift}, {S::pressFlags}, {S::pressFlags}, {S::end}},
         L{"+50", "-50"}},
        {"an event that posts nothing presses nothing", {{S::begin, shiftControl}, {S::end}}, L{}},
        {"a release of a key not held does nothing, flags included",
         {{S::begin, shift}, {S::keyUp, kA}, {S::end}},
         L{}},
        {"the client's own Shift: no flag key while it holds it",
         {{S::begin, 0},
          {S::keyDown, kRightShift},
          {S::end},
          {S::begin, shift},
          {S::keyDown, kA},
          {S::end},
          {S::begin, shift},
          {S::keyUp, kRightShift},
          {S::end}},
         L{"+62", "+38", "-62"}},
        {"a Shift press for the flags becomes the client's own when it presses it",
         {{S::begin, shift},
          {S::keyDown, kLeftShift},
          {S::end},
          {S::begin, 0},
          {S::keyUp, kLeftShift},
          {S::end}},
         L{"+50", "-50"}},
        {"a held modifier pressed again stays as it is; an ordinary key types again",
         {{S::begin, 0},
          {S::keyDown, kLeftControl},
          {S::keyDown, kLeftControl},
          {S::keyDown, kA},
          {S::keyDown, kA},
          {S::end}},
         L{"+37", "+38", "+38"}},
        {"letting go of everything held",
         {{S::begin, 0},
          {S::keyDown, kA},
          {S::keyDown, kLeftAlt},
          {S::end},
          {S::releaseHeld},
          {S::begin, 0},
          {S::keyUp, kA},
          {S::end}},
         L{"+38", "+64", "-38", "-64"}},
    };
    // In the flag-becomes-own case, +50 comes from the flag; the client's press of 50 finds it
    // down and sends nothing, so the event's end leaves it and only the later release sends -50.
    // releaseHeld lets go in press order, a before Alt.
    for (const auto& c : cases)
        EXPECT_EQ(run(HeldKeys::Numbering::xKeycodes, c.steps), c.sent) << c.name;
}

TEST(HeldKeysTest, EvdevCodesAreXKeycodesLessEight) {
    using S = Step;
    const std::vector<Step> steps{
        {S::begin, EventFlags::shift | EventFlags::control | EventFlags::alternate},
        {S::keyDown, kA - 8},
        {S::end}};
    // Evdev codes are X keycodes less eight: Shift 50 becomes 42, Control 37 becomes 29, Alt 64
    // becomes 56 and a 38 becomes 30. The flags go down in the order Shift, Control, Alt and come
    // up in reverse.
    EXPECT_EQ(run(HeldKeys::Numbering::evdev, steps),
              (std::vector<std::string>{"+42", "+29", "+56", "+30", "-56", "-29", "-42"}));
    // The right Shift (evdev 54) is a modifier key too: pressed again it stays as it is. (The
    // flag's left Shift went down first, as nobody held a Shift yet.)
    const std::vector<Step> own{{S::begin, EventFlags::shift},
                                {S::keyDown, kRightShift - 8},
                                {S::keyDown, kRightShift - 8},
                                {S::end}};
    EXPECT_EQ(run(HeldKeys::Numbering::evdev, own),
              (std::vector<std::string>{"+42", "+54", "-42"}));
}

TEST(HeldKeysTest, ForgottenKeysAreNeitherReleasedNorCountedAsHeld) {
    std::vector<std::string> sent;
    HeldKeys keys(HeldKeys::Numbering::xKeycodes, [&](std::uint32_t key, bool down) {
        sent.push_back((down ? "+" : "-") + std::to_string(key));
    });
    keys.beginEvent(0);
    keys.key(kRightShift, true);
    // The end of an event releases only flag keys, so the client's right Shift stays down and
    // holds reports it.
    keys.releaseFlagKeys();
    EXPECT_TRUE(keys.holds(kRightShift));
    keys.forget();
    EXPECT_FALSE(keys.holds(kRightShift));
    // After forget, releaseHeld sends nothing for 62, and the next Shift flag presses 50 because
    // no Shift counts as held any more; -62 is never sent.
    keys.releaseHeld();
    keys.beginEvent(EventFlags::shift);
    keys.key(kA, true);
    keys.releaseFlagKeys();
    EXPECT_EQ(sent, (std::vector<std::string>{"+62", "+50", "+38", "-50"}));
}

} // namespace
} // namespace zelto
