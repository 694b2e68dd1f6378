/*
 * Checks address text character by character against the RFC 3986 repertoire, and escapes bytes so
 * they can stand inside an address.
 */
#include "kit/base/Url.h"

#include "kit/base/AsciiText.h"

namespace zelto {

namespace {
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return hexDigitValue(c) >= 0;
}

// The allowed set is RFC 3986's unreserved characters plus its gen-delims and sub-delims. '%' is
// handled by the caller, since it must open an escape.
bool isAddressCharacter(char c) {
    if (isAlpha(c) || isDigit(c))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~': // unreserved
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@': // gen-delims
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*': // sub-delims
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}
} // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    bool seenFragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape needs two hex digits after it: "%2F" passes and skips both digits, while
            // "%2" at the end is refused.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return std::nullopt;
            i += 2;
            continue;
        }
        if (!isAddressCharacter(c))
            return std::nullopt;
        if (c == '#') {
            if (seenFragment)
                return std::nullopt;
            seenFragment = true;
        }
    }
    return Url(std::string(text));
}

std::string percentEncoded(std::string_view text, std::string_view keptPunctuation) {
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // char may be signed, so a non-ASCII byte fails these tests and is escaped through its
        // unsigned value: byte 0xE9 becomes "%E9", and a space becomes "%20".
        if (isAlpha(c) || isDigit(c) || keptPunctuation.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            appendHexByte(out, static_cast<unsigned char>(c), HexCase::upper);
        }
    }
    return out;
}

} // namespace zelto
