#pragma once
// The byte-string type every binary payload, token and proof uses.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes bytesFrom(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline std::string_view asStringView(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

} // namespace zelto
