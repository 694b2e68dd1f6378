/*
 * Validates, repairs and converts UTF-8. sequenceLength is the one decoder of the strict rules: it
 * checks the lead byte and narrows the second byte's range to refuse overlong forms, surrogates
 * and values above U+10FFFF. isValidUtf8 and sanitizeUtf8 walk the text with it. The Latin-1
 * conversions work byte by byte on their own.
 */
#include "kit/base/Utf8.h"

#include <cstdint>

namespace zelto {

namespace {
// Length of the valid sequence starting at text[i], or 0 when it is invalid; for an invalid one,
// `bad` is set to the length of the maximal prefix of a valid sequence (at least 1).
std::size_t sequenceLength(std::string_view text, std::size_t i, std::size_t& bad) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    bad = 1;
    if (c < 0x80)
        return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0)
            lo = 0xA0; // overlong
        if (c == 0xED)
            hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0)
            lo = 0x90; // overlong
        if (c == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        // Continuation bytes 0x80-0xBF, the leads 0xC0 and 0xC1, and 0xF5 and above cannot start a
        // sequence, so bad stays 1.
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= text.size())
            return 0;
        const unsigned char b = at(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h)
            return 0;
        // bad grows with each accepted continuation byte. For "\xE2\x82" at the end of the text,
        // bad is 2 when the third byte is found missing, so both bytes become one replacement.
        bad = k + 1;
    }
    return need;
}
} // namespace

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad;
        const std::size_t n = sequenceLength(text, i, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view text) {
    if (isValidUtf8(text))
        return std::string(text);
    std::string out;
    // The extra room is for a few replacements, each three bytes long where the bytes it replaces
    // may be only one.
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad;
        const std::size_t n = sequenceLength(text, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Latin-1 code points 0x80-0xFF need two bytes: 0xE9 gives 0xC0|3 = 0xC3, then
            // 0x80|0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string utf8ToLatin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            len = 2;
        } else {
            cp = 0xFFFD;
            len = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        }
        // A two-byte sequence decodes to at most 0x7FF, so only values 0x80-0xFF survive as bytes;
        // C3 A9 gives 0xE9. Three- and four-byte sequences skip their length and become '?'.
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
        i += len;
    }
    return out;
}

} // namespace zelto
