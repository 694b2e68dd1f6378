/*
 * Encodes fixed-width numbers by handing their unsigned bit patterns to putLittleEndian. Blobs and
 * strings are written as a 32-bit count followed by the raw bytes.
 */
#include "kit/base/ByteWriter.h"

#include <bit>
#include <cstdlib>
#include <limits>

namespace zelto {

void ByteWriter::put(std::uint16_t v) {
    putLittleEndian(v);
}
void ByteWriter::put(std::uint32_t v) {
    putLittleEndian(v);
}
void ByteWriter::put(std::int32_t v) {
    // The signed value goes out as its two's-complement pattern, so -1 becomes FF FF FF FF.
    putLittleEndian(static_cast<std::uint32_t>(v));
}
void ByteWriter::put(std::uint64_t v) {
    putLittleEndian(v);
}
void ByteWriter::put(float v) {
    putLittleEndian(std::bit_cast<std::uint32_t>(v));
}
void ByteWriter::put(double v) {
    putLittleEndian(std::bit_cast<std::uint64_t>(v));
}

void ByteWriter::putBlob(ByteView bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        std::abort(); // cannot be represented on the wire; no caller may pass it
    put(static_cast<std::uint32_t>(bytes.size()));
    putBytes(bytes);
}

void ByteWriter::putString(std::string_view text) {
    putBlob(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace zelto
