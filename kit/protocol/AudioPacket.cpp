/*
 * Encodes and decodes the audio frame payload: the presentation time as the eight-byte header,
 * then every remaining byte as packet data.
 */
#include "kit/protocol/AudioPacket.h"

#include "kit/base/ByteReader.h"
#include "kit/base/ByteWriter.h"

namespace zelto {

Bytes AudioPacket::encoded() const {
    ByteWriter w;
    w.reserve(kHeaderSize + data.size());
    w.put(ptsMicros);
    w.putBytes(data);
    return std::move(w).data();
}

AudioPacket AudioPacket::decode(ByteView payload) {
    ByteReader r(payload);
    AudioPacket p;
    p.ptsMicros = r.u64();
    p.data = r.rest();
    return p;
}

} // namespace zelto
