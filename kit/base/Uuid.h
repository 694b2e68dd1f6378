#pragma once
// A 128-bit identifier: 16 bytes in canonical order, written as upper-case canonical text and
// read in either case.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

class Uuid {
public:
    using Storage = std::array<std::uint8_t, 16>;

    Uuid() = default; // the nil UUID
    explicit Uuid(const Storage& bytes) : bytes_(bytes) {}

    // A fresh version-4 UUID from the secure random source.
    static Uuid random();
    // Canonical 8-4-4-4-12 hexadecimal text in either case; anything else is nullopt.
    static std::optional<Uuid> parse(std::string_view text);
    // The same UUID for the same text, for things that have a name but no identifier of their
    // own: the 64-bit FNV-1a hash of the UTF-8 bytes, then a golden-ratio multiplicative hash of
    // them, both big-endian; no version or variant bits.
    static Uuid stable(std::string_view text);

    // Upper-case canonical text, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string string() const;
    const Storage& bytes() const { return bytes_; }
    bool isNil() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Storage bytes_{};
};

} // namespace zelto

template <> struct std::hash<zelto::Uuid> {
    std::size_t operator()(const zelto::Uuid& u) const noexcept {
        std::size_t h = 0;
        for (auto b : u.bytes())
            h = h * 131 + b;
        return h;
    }
};
