#pragma once
// The payload of a `video` frame, and the unit that UDP video fragments carry: one encoded video
// unit of one stream. Wire form: streamID u32, flags u8, ptsMicros u64 (13-byte header, little-
// endian), then the data to the end of the payload, without a length of its own.
//
// The host encodes; clients decode. Plain values.
#include <cstdint>

#include "kit/base/ByteReader.h"
#include "kit/base/Bytes.h"
#include "kit/base/OptionSet.h"

namespace zelto {

struct VideoPacketFlags : OptionSet<VideoPacketFlags, std::uint8_t> {
    using OptionSet::OptionSet;

    // Decodable without any earlier packet of its stream.
    static const VideoPacketFlags keyframe; // 0x01
    // Carries the codec configuration the following packets need, not a picture.
    static const VideoPacketFlags codecConfig; // 0x02
};
inline constexpr VideoPacketFlags VideoPacketFlags::keyframe{std::uint8_t{0x01}};
inline constexpr VideoPacketFlags VideoPacketFlags::codecConfig{std::uint8_t{0x02}};

struct VideoPacket {
    static constexpr std::size_t kHeaderSize = 13;

    std::uint32_t streamID = 0;
    VideoPacketFlags flags;
    std::uint64_t ptsMicros = 0;
    Bytes data;

    Bytes encoded() const;
    // Throws ByteReader::ReadError (underflow) when the payload is shorter than the header; every
    // flag byte is accepted as it is.
    static VideoPacket decode(ByteView payload);

    friend bool operator==(const VideoPacket&, const VideoPacket&) = default;
};

} // namespace zelto
