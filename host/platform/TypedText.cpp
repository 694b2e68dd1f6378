/*
 * Walks the UTF-16 text once, keeping `lastTyped` current after every scalar so the next call can
 * see a trailing CR.
 */
#include "host/platform/TypedText.h"

namespace zelto {

std::vector<TypedKey> typedKeys(const std::u16string& text, char32_t& lastTyped) {
    std::vector<TypedKey> keys;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        // Read before `lastTyped` is overwritten, so an LF after a CR, even one ending the
        // previous text, adds no second Return.
        const char32_t previous = lastTyped;
        lastTyped = cp;
        if (cp == U'\n' || cp == U'\r') {
            if (!(cp == U'\n' && previous == U'\r'))
                keys.push_back({TypedKey::Kind::returnKey});
            continue;
        }
        if (cp == U'\t') {
            keys.push_back({TypedKey::Kind::tab});
            continue;
        }
        // A surrogate still in this range had no partner and types nothing.
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || (cp >= 0xD800 && cp <= 0xDFFF))
            continue;
        keys.push_back({TypedKey::Kind::character, cp});
    }
    return keys;
}

} // namespace zelto
