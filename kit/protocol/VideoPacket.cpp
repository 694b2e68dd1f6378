/*
 * Converts video packets to and from a `video` frame payload: the 13-byte header in field order,
 * then data running to the payload's end.
 */
#include "kit/protocol/VideoPacket.h"

#include "kit/base/ByteReader.h"
#include "kit/base/ByteWriter.h"

namespace zelto {

Bytes VideoPacket::encoded() const {
    ByteWriter w;
    w.reserve(kHeaderSize + data.size());
    w.put(streamID);
    w.put(flags.rawValue);
    w.put(ptsMicros);
    w.putBytes(data);
    return std::move(w).data();
}

VideoPacket VideoPacket::decode(ByteView payload) {
    ByteReader r(payload);
    VideoPacket p;
    p.streamID = r.u32();
    p.flags = VideoPacketFlags(r.u8());
    p.ptsMicros = r.u64();
    p.data = r.rest();
    return p;
}

} // namespace zelto
