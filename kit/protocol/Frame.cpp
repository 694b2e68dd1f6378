#include "kit/protocol/Frame.h"

#include <cstdlib>
#include <limits>

namespace zelto {

Bytes encodeFrame(FrameType type, ByteView payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        std::abort(); // not representable in the header; no caller may pass it
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes out;
    out.reserve(kFrameHeaderSize + payload.size());
    out.push_back(wireByte(type));
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace zelto
