#pragma once
// The payload of a `file` frame: one piece of a file in transfer, both ways. Wire form:
// transferID as its 16 canonical UUID bytes, offset u64 little-endian (24-byte header), then the
// file bytes from that offset to the end of the payload.
//
// Plain values; the host decodes the chunks it receives on the connection's queue.
#include <cstdint>

#include "kit/base/ByteReader.h"
#include "kit/base/Bytes.h"
#include "kit/base/Uuid.h"

namespace zelto {

struct FileChunk {
    static constexpr std::size_t kHeaderSize = 24;

    Uuid transferID;
    std::uint64_t offset = 0; // position in the file of the first data byte
    Bytes data;

    Bytes encoded() const;
    // Throws ByteReader::ReadError (underflow) when the payload is shorter than the header.
    static FileChunk decode(ByteView payload);

    friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

// A received `file` frame's payload kept whole: its header decoded, its file bytes left where
// they arrived, behind the header, so a large chunk is neither copied nor moved on its way to
// the file (taking the data out into a FileChunk would move every byte of it).
struct ReceivedFileChunk {
    Uuid transferID;
    std::uint64_t offset = 0;
    Bytes payload; // the whole frame payload: header, then data

    // The file bytes: the payload from its kHeaderSize-th byte on.
    ByteView data() const { return ByteView(payload).subspan(FileChunk::kHeaderSize); }

    // Takes the payload over. Throws ByteReader::ReadError (underflow) when it is shorter than
    // the header.
    static ReceivedFileChunk take(Bytes payload);
    // The chunk as it arrives in a frame (a copy of its data; for tests and tools).
    static ReceivedFileChunk of(const FileChunk& chunk);
};

} // namespace zelto
