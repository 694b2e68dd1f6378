#include "host/platform/wlroots/VirtualKeymap.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "host/platform/wlroots/WlrootsError.h"

namespace zelto {
namespace {

// xkb keycodes are evdev codes plus 8.
constexpr xkb_keycode_t kEvdevOffset = 8;
// KEY_UNKNOWN: the key the poster taps to open a session; it must stay without symbols.
constexpr std::uint32_t kKeyUnknown = 240;
// X clients (Xwayland) get keycodes up to 255 only.
constexpr xkb_keycode_t kLastXKeycode = 255;

} // namespace

VirtualKeymap::VirtualKeymap() {
    context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context_)
        throw WlrootsError("xkbcommon cannot make a context");
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* layout = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!layout) {
        xkb_context_unref(context_);
        throw WlrootsError("xkbcommon cannot compile the US layout (xkb-data missing?)");
    }
    char* text = xkb_keymap_get_as_string(layout, XKB_KEYMAP_FORMAT_TEXT_V1);
    layoutText_ = text ? text : "";
    std::free(text);
    const xkb_keycode_t last = std::min(xkb_keymap_max_keycode(layout), kLastXKeycode);
    for (xkb_keycode_t code = std::max(xkb_keymap_min_keycode(layout), kEvdevOffset); code <= last;
         ++code) {
        if (xkb_keymap_num_layouts_for_key(layout, code) == 0 &&
            xkb_keymap_key_get_name(layout, code) != nullptr && code - kEvdevOffset != kKeyUnknown)
            spares_.push_back(code - kEvdevOffset);
    }
    xkb_keymap_unref(layout);
    try {
        compile(layoutText_);
    } catch (...) {
        xkb_context_unref(context_);
        throw;
    }
}

VirtualKeymap::~VirtualKeymap() {
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

void VirtualKeymap::compile(const std::string& text) {
    xkb_keymap* keymap = xkb_keymap_new_from_string(
        context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap)
        throw WlrootsError("xkbcommon rejects the virtual keyboard's keymap");
    xkb_state* state = xkb_state_new(keymap);
    if (!state) {
        xkb_keymap_unref(keymap);
        throw WlrootsError("xkbcommon cannot make a keyboard state");
    }
    // As the compositor does with a new keymap: keys still down are pressed again on a fresh
    // state (locks are not carried over; the poster sends the modifiers after the keymap).
    for (auto key : held_)
        xkb_state_update_key(state, key + kEvdevOffset, XKB_KEY_DOWN);
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    text_ = text;
}

std::optional<VirtualKeymap::Typing> VirtualKeymap::find(std::uint32_t keysym) const {
    std::optional<Typing> best;
    const xkb_mod_mask_t locks = modifierMask(XKB_MOD_NAME_CAPS) | modifierMask(XKB_MOD_NAME_NUM);
    // Only keys X clients can get too: the character may be typed into an Xwayland window.
    const xkb_keycode_t max = std::min(xkb_keymap_max_keycode(keymap_), kLastXKeycode);
    for (xkb_keycode_t code = std::max(xkb_keymap_min_keycode(keymap_), kEvdevOffset); code <= max;
         ++code) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, code, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap_, code, 0, level, &syms) != 1 ||
                syms[0] != keysym)
                continue;
            xkb_mod_mask_t masks[16];
            const std::size_t n =
                xkb_keymap_key_get_mods_for_level(keymap_, code, 0, level, masks, std::size(masks));
            // The fewest modifiers that reach the level, and of as few, not a lock's (Shift
            // rather than Caps Lock for a capital letter).
            for (std::size_t m = 0; m < n; ++m) {
                auto cost = [locks](xkb_mod_mask_t mask) {
                    return 2 * std::popcount(mask) + ((mask & locks) != 0 ? 1 : 0);
                };
                if (!best || cost(masks[m]) < cost(best->modifiers))
                    best = Typing{code - kEvdevOffset, masks[m], false};
            }
        }
    }
    return best;
}

std::optional<VirtualKeymap::Typing> VirtualKeymap::type(std::uint32_t keysym) {
    if (keysym == XKB_KEY_NoSymbol)
        return std::nullopt;
    if (auto typing = find(keysym)) {
        // A spare key typed again counts as the newest, so it is the last to be given away.
        auto it = std::find_if(assigned_.begin(), assigned_.end(),
                               [&](const auto& a) { return a.first == typing->key; });
        if (it != assigned_.end()) {
            auto entry = *it;
            assigned_.erase(it);
            assigned_.push_back(entry);
        }
        return typing;
    }
    char name[64];
    if (spares_.empty() || xkb_keysym_get_name(keysym, name, sizeof name) <= 0)
        return std::nullopt;
    std::uint32_t key = 0;
    if (assigned_.size() < std::min(kSpareKeys, spares_.size())) {
        key = spares_[assigned_.size()];
    } else {
        key = assigned_.front().first;
        assigned_.pop_front();
    }
    assigned_.emplace_back(key, keysym);

    // The layout's text with one entry per spare key in use, at the end of its symbols section.
    std::string entries;
    for (const auto& [spare, sym] : assigned_) {
        char symName[64];
        xkb_keysym_get_name(sym, symName, sizeof symName);
        entries += "\tkey <";
        entries += xkb_keymap_key_get_name(keymap_, spare + kEvdevOffset);
        entries += "> { [ ";
        entries += symName;
        entries += " ] };\n";
    }
    std::string text = layoutText_;
    const auto symbols = text.find("xkb_symbols");
    const auto end = symbols == std::string::npos ? symbols : text.find("\n};", symbols);
    if (end == std::string::npos) {
        assigned_.pop_back();
        return std::nullopt;
    }
    text.insert(end + 1, entries);
    try {
        compile(text);
    } catch (const WlrootsError&) {
        assigned_.pop_back();
        return std::nullopt;
    }
    auto typing = find(keysym);
    if (!typing)
        return std::nullopt;
    typing->keymapChanged = true;
    return typing;
}

void VirtualKeymap::keyChanged(std::uint32_t evdevKey, bool pressed) {
    if (pressed ? !held_.insert(evdevKey).second : held_.erase(evdevKey) == 0)
        return;
    xkb_state_update_key(state_, evdevKey + kEvdevOffset, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
}

VirtualKeymap::Modifiers VirtualKeymap::modifiers() const {
    return {xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE)};
}

std::uint32_t VirtualKeymap::modifierMask(const char* name) const {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, name);
    return index == XKB_MOD_INVALID ? 0 : 1u << index;
}

} // namespace zelto
