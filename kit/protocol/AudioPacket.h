#pragma once
// The payload of an `audio` frame: one encoded packet of the host's system-audio stream, in the
// format announced by the audioConfig control message. Wire form: ptsMicros u64 (8-byte header,
// little-endian), then the data to the end of the payload.
//
// The host encodes; clients decode. Plain values.
#include <cstdint>

#include "kit/base/ByteReader.h"
#include "kit/base/Bytes.h"

namespace zelto {

struct AudioPacket {
    static constexpr std::size_t kHeaderSize = 8;

    std::uint64_t ptsMicros = 0;
    Bytes data;

    Bytes encoded() const;
    // Throws ByteReader::ReadError (underflow) when the payload is shorter than the header.
    static AudioPacket decode(ByteView payload);

    friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

} // namespace zelto
