#include "host/platform/linux/PostingRules.h"

#include <string>

#include "host/platform/TypedText.h"
#include "host/platform/linux/XKeyTable.h"

namespace zelto {

namespace {

// The X server numbers evdev codes from 8.
std::uint32_t numbered(HeldKeys::Numbering numbering, std::uint8_t xKeycode) {
    return numbering == HeldKeys::Numbering::evdev ? xKeycode - 8u : xKeycode;
}

} // namespace

PostingRules::PostingRules(HeldKeys::Numbering numbering, Mechanism& mechanism)
    : mechanism_(mechanism), returnKey_(numbered(numbering, XModifierKeycode::returnKey)),
      tabKey_(numbered(numbering, XModifierKeycode::tab)),
      keys_(numbering, [this](std::uint32_t key, bool down) { mechanism_.sendKey(key, down); }) {}

void PostingRules::post(const SyntheticEvent& e) {
    using T = SyntheticEventType;
    // The keys for the flags are pressed only once the event is sure to post something.
    keys_.beginEvent(e.flags);
    if (isMouseEvent(e.type))
        postMouse(e);
    else if (e.type == T::scrollWheel)
        mechanism_.scroll(e);
    else if (e.type == T::keyDown || e.type == T::keyUp)
        postKey(e);
    keys_.releaseFlagKeys();
}

void PostingRules::aim(const SyntheticEvent& e) {
    keys_.pressFlagKeys();
    mechanism_.moveTo(e.x, e.y);
}

void PostingRules::postMouse(const SyntheticEvent& e) {
    using T = SyntheticEventType;
    aim(e);
    const std::uint32_t button = mechanism_.buttonFor(e.button);
    switch (e.type) {
    case T::leftMouseDown:
    case T::rightMouseDown:
    case T::otherMouseDown:
        mechanism_.sendButton(button, true);
        heldButtons_.insert(button);
        break;
    case T::leftMouseUp:
    case T::rightMouseUp:
    case T::otherMouseUp:
        // A button someone else holds (the local user) is not ours to let go.
        if (heldButtons_.erase(button))
            mechanism_.sendButton(button, false);
        break;
    default:
        break; // moves and drags: the motion is all
    }
}

void PostingRules::postKey(const SyntheticEvent& e) {
    const bool down = e.type == SyntheticEventType::keyDown;
    if (!e.text.empty()) {
        // The down event of a text pair carries the text; its up event has nothing left to do.
        if (down)
            typeText(e.text);
        return;
    }
    if (const auto key = mechanism_.keyFor(e.keyCode))
        keys_.key(*key, down);
}

void PostingRules::typeText(const std::u16string& text) {
    if (!mechanism_.readyToType())
        return;
    for (const auto& key : typedKeys(text, lastTyped_)) {
        switch (key.kind) {
        case TypedKey::Kind::returnKey:
            tap(returnKey_);
            break;
        case TypedKey::Kind::tab:
            tap(tabKey_);
            break;
        case TypedKey::Kind::character:
            mechanism_.typeCharacter(key.codePoint);
            break;
        }
    }
}

void PostingRules::tap(std::uint32_t key) {
    mechanism_.sendKey(key, true);
    mechanism_.sendKey(key, false);
}

void PostingRules::releaseAll() {
    keys_.releaseFlagKeys();
    for (auto button : heldButtons_)
        mechanism_.sendButton(button, false);
    heldButtons_.clear();
    keys_.releaseHeld();
}

void PostingRules::forget() {
    keys_.forget();
    heldButtons_.clear();
}

} // namespace zelto
