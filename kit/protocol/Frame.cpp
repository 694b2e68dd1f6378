/*
 * Builds the wire form of frames: a type byte, then the payload length as four big-endian bytes,
 * then the payload.
 */
#include "kit/protocol/Frame.h"

#include <cstdlib>
#include <limits>

namespace zelto {

FrameHeader encodeFrameHeader(FrameType type, std::size_t payloadLength) {
    if (payloadLength > std::numeric_limits<std::uint32_t>::max())
        std::abort(); // not representable in the header; no caller may pass it
    const auto n = static_cast<std::uint32_t>(payloadLength);
    // Most significant byte first: a length of 70000 (0x00011170) gives 00 01 11 70 after the type
    // byte.
    return {wireByte(type), static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes encodeFrame(FrameType type, ByteView payload) {
    const auto header = encodeFrameHeader(type, payload.size());
    Bytes out;
    out.reserve(kFrameHeaderSize + payload.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace zelto
