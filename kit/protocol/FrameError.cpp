/*
 * Builds FrameError values whose what() text names the kind and the offending number, such as the
 * unknown type byte.
 */
#include "kit/protocol/FrameError.h"

#include <string>

namespace zelto {

namespace {
std::string describe(FrameError::Kind kind, std::uint32_t value) {
    // Any kind other than unknownType is described as oversized.
    return (kind == FrameError::Kind::unknownType ? "unknownType(" : "oversized(") +
           std::to_string(value) + ")";
}
} // namespace

FrameError::FrameError(Kind kind, std::uint32_t value)
    : std::runtime_error(describe(kind, value)), kind_(kind), value_(value) {}

FrameError FrameError::unknownType(std::uint8_t typeByte) {
    return FrameError(Kind::unknownType, typeByte);
}

FrameError FrameError::oversized(std::uint32_t announcedLength) {
    return FrameError(Kind::oversized, announcedLength);
}

} // namespace zelto
