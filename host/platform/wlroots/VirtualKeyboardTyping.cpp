#include "host/platform/wlroots/VirtualKeyboardTyping.h"

#include "host/base/Log.h"

namespace zelto {

VirtualKeyboardTyping::VirtualKeyboardTyping(VirtualKeyboardRequests& requests)
    : requests_(requests) {}

bool VirtualKeyboardTyping::uploadKeymap() {
    return requests_.keymap(keymap_.text());
}

void VirtualKeyboardTyping::keycode(std::uint32_t evdevKey, bool pressed) {
    const auto before = keymap_.modifiers();
    keymap_.keyChanged(evdevKey, pressed);
    requests_.key(evdevKey, pressed);
    // The compositor takes a virtual keyboard's modifiers only from its modifiers request (its
    // keys change none), so a modifier key's effect follows it, as a real keyboard's modifiers
    // event follows its key.
    if (keymap_.modifiers() != before)
        restoreModifiers();
}

void VirtualKeyboardTyping::keysym(std::uint32_t keysym, bool pressed) {
    if (!pressed) {
        auto it = typing_.find(keysym);
        if (it == typing_.end())
            return;
        requests_.key(it->second.key, false);
        typing_.erase(it);
        restoreModifiers();
        return;
    }
    const auto typing = keymap_.type(keysym);
    if (!typing) {
        if (dropped_.insert(keysym).second)
            Log::input.info("no key can type keysym 0x%x: dropped", keysym);
        return;
    }
    // The compositor takes requests in order: the key finds the keymap that gives it its
    // character (and a fresh state, whose modifiers are sent below).
    if (typing->keymapChanged || keymapUnsent_) {
        keymapUnsent_ = !uploadKeymap();
        if (keymapUnsent_) {
            Log::input.info("the keymap for keysym 0x%x could not be made: dropped", keysym);
            return;
        }
    }
    // The level's modifiers for this key alone: the held keys' own are put back at its release.
    requests_.modifiers(typing->modifiers, 0, 0, keymap_.modifiers().group);
    requests_.key(typing->key, true);
    typing_[keysym] = *typing;
}

void VirtualKeyboardTyping::restoreModifiers() {
    const auto m = keymap_.modifiers();
    requests_.modifiers(m.depressed, m.latched, m.locked, m.group);
}

} // namespace zelto
