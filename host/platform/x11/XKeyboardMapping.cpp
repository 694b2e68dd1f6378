/*
 * Answers which keycode, and whether Shift, types a keysym, and lends spare keycodes to keysyms no
 * key gives. refresh() copies the server's mapping into keysyms_; find() and spareKeycodes() read
 * only that copy. remap() and restore() write through setKeysym(), which updates the copy as well,
 * so later lookups need no round trip. remapped_ and lastUse_ track the loans, and refresh() drops
 * any loan the server no longer shows.
 */
#include "host/platform/x11/XKeyboardMapping.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zelto {

// The keycode range comes from the connection setup, so every row index i in keysyms_ stands for
// keycode min_keycode + i.
XKeyboardMapping::XKeyboardMapping(xcb_connection_t* connection) : connection_(connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    minKeycode_ = setup->min_keycode;
    maxKeycode_ = setup->max_keycode;
}

std::uint32_t XKeyboardMapping::keysymForCodePoint(char32_t codePoint) {
    // Printable ASCII and 0xa0..0xff map to themselves, e.g. 'A' (0x41) gives 0x41. Everything
    // else, including control characters and 0x7f..0x9f, is offset, e.g. U+20AC gives 0x010020AC.
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff))
        return static_cast<std::uint32_t>(codePoint);
    return 0x01000000u | static_cast<std::uint32_t>(codePoint);
}

bool XKeyboardMapping::refresh() {
    const int count = maxKeycode_ - minKeycode_ + 1;
    auto cookie =
        xcb_get_keyboard_mapping(connection_, minKeycode_, static_cast<std::uint8_t>(count));
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(connection_, cookie, nullptr), &std::free);
    if (!reply)
        return false;
    width_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    keysyms_.assign(syms, syms + length);
    // A remap of ours that someone else has since overwritten is no longer ours to restore.
    for (auto it = remapped_.begin(); it != remapped_.end();) {
        // The keysym that remap() wrote sits at level 0 of the keycode's row. If that entry now
        // differs, or the row is gone, the keycode is forgotten as a loan.
        const std::size_t at = static_cast<std::size_t>(it->first - minKeycode_) * width_;
        if (width_ == 0 || at >= keysyms_.size() || keysyms_[at] != it->second) {
            lastUse_.erase(it->first);
            it = remapped_.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

std::optional<XKeyboardMapping::Key> XKeyboardMapping::find(std::uint32_t keysym) const {
    if (width_ == 0)
        return std::nullopt;
    // All keycodes are searched on level 0 before any on level 1, so a key that gives the keysym
    // unshifted wins over one that needs Shift.
    for (int level = 0; level < std::min<int>(2, width_); ++level)
        for (std::size_t i = 0; i * width_ < keysyms_.size(); ++i) {
            const std::uint8_t keycode = static_cast<std::uint8_t>(minKeycode_ + i);
            if (keysyms_[i * width_ + level] != keysym)
                continue;
            // A remap of ours counts only through remap(), which keeps its use order.
            if (remapped_.count(keycode))
                continue;
            return Key{keycode, level == 1};
        }
    return std::nullopt;
}

std::vector<std::uint8_t> XKeyboardMapping::spareKeycodes() const {
    std::vector<std::uint8_t> spare;
    if (width_ == 0)
        return spare;
    // From the top: the high keycodes are the ones no real keyboard sends.
    for (std::size_t i = keysyms_.size() / width_; i-- > 0 && spare.size() < kPoolSize;) {
        const std::uint8_t keycode = static_cast<std::uint8_t>(minKeycode_ + i);
        const bool empty = std::all_of(keysyms_.begin() + static_cast<long>(i * width_),
                                       keysyms_.begin() + static_cast<long>((i + 1) * width_),
                                       [](std::uint32_t s) { return s == 0; });
        if (empty || remapped_.count(keycode))
            spare.push_back(keycode);
    }
    return spare;
}

void XKeyboardMapping::setKeysym(std::uint8_t keycode, std::uint32_t keysym) {
    // A keysym of 0 leaves the whole row zero, which empties the key. Otherwise levels 0 and 1
    // both get the keysym, so the key types it with or without Shift.
    std::vector<xcb_keysym_t> row(width_, 0);
    if (keysym != 0)
        for (std::size_t level = 0; level < std::min<std::size_t>(2, width_); ++level)
            row[level] = keysym;
    xcb_change_keyboard_mapping(connection_, 1, keycode, width_, row.data());
    const std::size_t at = static_cast<std::size_t>(keycode - minKeycode_) * width_;
    // Writing into the local copy keeps find() and spareKeycodes() consistent with the request
    // before the next refresh().
    if (at + width_ <= keysyms_.size())
        std::copy(row.begin(), row.end(), keysyms_.begin() + static_cast<long>(at));
}

std::optional<std::uint8_t> XKeyboardMapping::remap(std::uint32_t keysym) {
    // If the keysym is already on loan, its keycode is reused and only its use count is bumped.
    for (auto& [keycode, mapped] : remapped_)
        if (mapped == keysym) {
            lastUse_[keycode] = ++uses_;
            return keycode;
        }
    const auto spare = spareKeycodes();
    if (spare.empty())
        return std::nullopt;
    // A spare keycode not in use, else the one used longest ago.
    std::uint8_t chosen = spare.front();
    std::uint64_t oldest = UINT64_MAX;
    for (auto keycode : spare) {
        const auto use = lastUse_.find(keycode);
        // A spare keycode never used counts as 0, so it is taken first. The strict < keeps the
        // earliest such keycode in the list, which is the highest one.
        const std::uint64_t when = use == lastUse_.end() ? 0 : use->second;
        if (when < oldest) {
            oldest = when;
            chosen = keycode;
        }
    }
    setKeysym(chosen, keysym);
    remapped_[chosen] = keysym;
    lastUse_[chosen] = ++uses_;
    return chosen;
}

void XKeyboardMapping::restore() {
    for (const auto& [keycode, keysym] : remapped_)
        setKeysym(keycode, 0);
    remapped_.clear();
    lastUse_.clear();
}

} // namespace zelto
