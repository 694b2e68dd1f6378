/*
 * Makes, parses and prints 16-byte identifiers: random ones from the secure source, stable ones
 * from two 64-bit hashes of a name, and canonical text in both directions.
 */
#include "kit/base/Uuid.h"

#include "kit/base/AsciiText.h"
#include "kit/base/SecureRandom.h"

namespace zelto {

namespace {
bool isDashPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}
} // namespace

Uuid Uuid::random() {
    Storage b;
    secureRandomFill(b.data(), b.size());
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the RFC 4122 variant,
    // which leaves 122 random bits.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    Storage b{};
    std::size_t out = 0;
    // Dashes sit at 8, 13, 18 and 23, and every other position starts a two-digit pair, giving
    // 4+2+2+2+6 = 16 bytes.
    for (std::size_t i = 0; i < 36;) {
        if (isDashPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexDigitValue(text[i]);
        const int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0 || isDashPosition(i + 1))
            return std::nullopt;
        b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(b);
}

std::string Uuid::string() const {
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // A dash before bytes 4, 6, 8 and 10 yields the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s.push_back('-');
        appendHexByte(s, bytes_[i], HexCase::upper);
    }
    return s;
}

Uuid Uuid::stable(std::string_view text) {
    constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
    constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
    std::uint64_t fnv = 0xCBF29CE484222325ULL;
    std::uint64_t golden = kGolden;
    for (unsigned char byte : text) {
        fnv = (fnv ^ byte) * kFnvPrime;
        golden = (golden + byte) * kGolden;
    }
    Storage b{};
    for (int i = 0; i < 8; ++i) {
        // Each hash is stored most significant byte first: fnv fills bytes 0-7 and golden fills
        // bytes 8-15.
        b[i] = static_cast<std::uint8_t>(fnv >> (56 - 8 * i));
        b[8 + i] = static_cast<std::uint8_t>(golden >> (56 - 8 * i));
    }
    return Uuid(b);
}

bool Uuid::isNil() const {
    for (auto b : bytes_)
        if (b != 0)
            return false;
    return true;
}

} // namespace zelto
