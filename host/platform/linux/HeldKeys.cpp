/*
 * Tracks which keys the client holds and which modifier keys were pressed only for the current
 * event's flags, sending each press and release through send_. A poster calls beginEvent with an
 * event's flags, then key (which presses the flag keys first) or pressFlagKeys, and
 * releaseFlagKeys after posting. releaseHeld and forget end every hold.
 */
#include "host/platform/linux/HeldKeys.h"

#include <algorithm>

#include "host/platform/EventPoster.h"
#include "host/platform/linux/XKeyTable.h"

namespace zelto {

HeldKeys::HeldKeys(Numbering numbering, Send send) : send_(std::move(send)) {
    // The X server numbers evdev codes from 8.
    const std::uint32_t less = numbering == Numbering::evdev ? 8 : 0;
    namespace K = XModifierKeycode;
    // Control and Command both map to the Control keys, so either flag presses left Control.
    flagKeys_ = {
        {EventFlags::shift, K::leftShift - less, K::rightShift - less},
        {EventFlags::control | EventFlags::command, K::leftControl - less, K::rightControl - less},
        {EventFlags::alternate, K::leftAlt - less, K::rightAlt - less},
    };
}

void HeldKeys::beginEvent(std::uint64_t flags) {
    eventFlags_ = flags;
    flagsApplied_ = false;
}

void HeldKeys::pressFlagKeys() {
    if (flagsApplied_)
        return;
    flagsApplied_ = true;
    for (const auto& f : flagKeys_) {
        // Only the left key is pressed, and none at all when the client already holds the left or
        // right key of that modifier.
        if (!(eventFlags_ & f.flags) || holds(f.left) || holds(f.right))
            continue;
        send_(f.left, true);
        pressedForFlags_.push_back(f.left);
    }
}

void HeldKeys::releaseFlagKeys() {
    for (auto it = pressedForFlags_.rbegin(); it != pressedForFlags_.rend(); ++it)
        send_(*it, false);
    pressedForFlags_.clear();
}

void HeldKeys::key(std::uint32_t key, bool down) {
    // Checked before pressFlagKeys, so a release that posts nothing presses no modifier.
    if (!down && !holds(key))
        return;
    pressFlagKeys();
    if (!down) {
        send_(key, false);
        held_.erase(key);
        return;
    }
    const auto pressedForFlags = std::find(pressedForFlags_.begin(), pressedForFlags_.end(), key);
    if (pressedForFlags != pressedForFlags_.end()) {
        // The key stays down without a second press. Removing it from pressedForFlags_ keeps
        // releaseFlagKeys from letting go of a key the client now holds.
        pressedForFlags_.erase(pressedForFlags);
        held_.insert(key);
    } else if (!(isModifierKey(key) && holds(key))) {
        send_(key, true);
        held_.insert(key);
    }
}

void HeldKeys::releaseHeld() {
    for (auto key : held_)
        send_(key, false);
    held_.clear();
}

void HeldKeys::forget() {
    held_.clear();
    pressedForFlags_.clear();
}

bool HeldKeys::isModifierKey(std::uint32_t key) const {
    return std::any_of(flagKeys_.begin(), flagKeys_.end(),
                       [key](const FlagKeys& f) { return key == f.left || key == f.right; });
}

} // namespace zelto
