#pragma once
// A small bit set over an unsigned raw value, for flag words that travel on the wire as they are.
// Bits without a named member are kept and compared like any other, so a newer peer's flags survive
// a round trip through an older decoder.
//
// Derive as `struct Flags : OptionSet<Flags, std::uint8_t> { using OptionSet::OptionSet; ... }`
// and declare the named members as static constants of the derived type.
#include <concepts>
#include <initializer_list>

namespace zelto {

template <typename Derived, std::unsigned_integral Raw> struct OptionSet {
    using RawValue = Raw;

    Raw rawValue = 0;

    constexpr OptionSet() = default;
    constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}
    constexpr OptionSet(std::initializer_list<Derived> members) {
        for (const auto& m : members)
            rawValue = static_cast<Raw>(rawValue | m.rawValue);
    }

    constexpr bool isEmpty() const { return rawValue == 0; }
    // True when every bit of `other` is set here (an empty set is contained in every set).
    constexpr bool contains(Derived other) const {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr bool isSubset(Derived of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isDisjoint(Derived with) const { return (rawValue & with.rawValue) == 0; }

    constexpr void insert(Derived other) { rawValue = static_cast<Raw>(rawValue | other.rawValue); }
    constexpr void remove(Derived other) {
        rawValue = static_cast<Raw>(rawValue & ~other.rawValue);
    }

    friend constexpr Derived operator|(Derived a, Derived b) {
        return Derived(static_cast<Raw>(a.rawValue | b.rawValue));
    }
    friend constexpr Derived operator&(Derived a, Derived b) {
        return Derived(static_cast<Raw>(a.rawValue & b.rawValue));
    }
    friend constexpr Derived operator^(Derived a, Derived b) {
        return Derived(static_cast<Raw>(a.rawValue ^ b.rawValue));
    }
    // Subtraction: the members of `a` that are not in `b`.
    friend constexpr Derived operator-(Derived a, Derived b) {
        return Derived(static_cast<Raw>(a.rawValue & ~b.rawValue));
    }
    friend constexpr bool operator==(Derived a, Derived b) { return a.rawValue == b.rawValue; }
};

} // namespace zelto
