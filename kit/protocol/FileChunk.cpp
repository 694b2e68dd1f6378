/*
 * Converts file chunks to and from `file` frame payloads. decode copies the data out, while take
 * keeps the whole payload and decodes only its 24-byte header.
 */
#include "kit/protocol/FileChunk.h"

#include <algorithm>

#include "kit/base/ByteReader.h"
#include "kit/base/ByteWriter.h"

namespace zelto {

Bytes FileChunk::encoded() const {
    ByteWriter w;
    w.reserve(kHeaderSize + data.size());
    w.put(transferID);
    w.put(offset);
    w.putBytes(data);
    return std::move(w).data();
}

FileChunk FileChunk::decode(ByteView payload) {
    ByteReader r(payload);
    FileChunk c;
    c.transferID = r.uuid();
    c.offset = r.u64();
    c.data = r.rest();
    return c;
}

ReceivedFileChunk ReceivedFileChunk::take(Bytes payload) {
    // Only the header bytes are read, so a 20-byte payload yields the UUID and then throws
    // underflow on the offset.
    ByteReader r(ByteView(payload).first(std::min(payload.size(), FileChunk::kHeaderSize)));
    ReceivedFileChunk c;
    c.transferID = r.uuid();
    c.offset = r.u64();
    c.payload = std::move(payload);
    return c;
}

ReceivedFileChunk ReceivedFileChunk::of(const FileChunk& chunk) {
    return take(chunk.encoded());
}

} // namespace zelto
