#pragma once
// The type byte of a frame. The enumerators' values ARE the wire bytes; they are not consecutive,
// so never store or send a frame type by position.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelto {

enum class FrameType : std::uint8_t {
    control = 0x01,  // a JSON control message, both ways
    ping = 0x02,     // opaque bytes, client to host; answered by a pong with the same payload
    pong = 0x03,     // opaque bytes, host to client
    video = 0x10,    // a VideoPacket, host to client
    audio = 0x11,    // an AudioPacket, host to client
    input = 0x20,    // an InputEvent, client to host
    terminal = 0x30, // a TerminalPayload, host to client
    file = 0x40,     // a FileChunk, both ways
};

// The frame type whose wire byte this is, or nullopt for any byte outside the table.
constexpr std::optional<FrameType> frameTypeFromByte(std::uint8_t byte) {
    switch (byte) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x10:
    case 0x11:
    case 0x20:
    case 0x30:
    case 0x40:
        return static_cast<FrameType>(byte);
    default:
        return std::nullopt;
    }
}

constexpr std::uint8_t wireByte(FrameType type) {
    return static_cast<std::uint8_t>(type);
}

// The enumerator's name, for log lines.
std::string_view frameTypeName(FrameType type);

} // namespace zelto
