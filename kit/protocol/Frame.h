#pragma once
// One typed unit of the TCP session stream. On the wire: the type byte, the payload length as an
// unsigned 32-bit BIG-endian number (the only big-endian field of the protocol), then the payload.
#include <array>
#include <cstdint>

#include "kit/base/Bytes.h"
#include "kit/protocol/FrameType.h"

namespace zelto {

inline constexpr std::size_t kFrameHeaderSize = 5;

using FrameHeader = std::array<std::uint8_t, kFrameHeaderSize>;

// The header of a frame of `type` whose payload is `payloadLength` bytes long; the length must be
// under 4 GiB.
FrameHeader encodeFrameHeader(FrameType type, std::size_t payloadLength);

// The wire form of one frame, built in one buffer of its final size. WireProtocol::kMaxFrameLength
// is not checked here (the host refuses to send a larger control message, and the lists that
// could grow that far are cut before, see ListFit.h); the payload must be shorter than 4 GiB.
Bytes encodeFrame(FrameType type, ByteView payload);

struct Frame {
    FrameType type = FrameType::control;
    Bytes payload;

    Bytes encoded() const { return encodeFrame(type, payload); }

    friend bool operator==(const Frame&, const Frame&) = default;
};

} // namespace zelto
