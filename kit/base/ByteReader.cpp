/*
 * Reads little-endian integers, floats, UUIDs, and length-prefixed byte and string items from a
 * borrowed view. Every read goes through take, which checks the remaining length before moving
 * offset_, so a failed read leaves the position where it was. blob and string read their u32 count
 * first, so that count stays consumed when the body is short.
 */
#include "kit/base/ByteReader.h"

#include <algorithm>
#include <bit>

#include "kit/base/Utf8.h"

namespace zelto {

ByteReader::ReadError::ReadError(Kind kind)
    : std::runtime_error(kind == Kind::underflow ? "underflow" : "badValue"), kind_(kind) {}

const std::uint8_t* ByteReader::take(std::size_t n) {
    // Comparing against remaining() rather than adding n to offset_ cannot overflow, even for a
    // count near 2^32.
    if (remaining() < n)
        throw ReadError(ReadError::Kind::underflow);
    const std::uint8_t* p = data_.data() + offset_;
    offset_ += n;
    return p;
}

std::uint8_t ByteReader::u8() {
    return *take(1);
}
std::uint16_t ByteReader::u16() {
    return littleEndian<std::uint16_t>();
}
std::uint32_t ByteReader::u32() {
    return littleEndian<std::uint32_t>();
}
std::int32_t ByteReader::i32() {
    // The unsigned bits are converted to signed, so 0xFFFFFFFF reads as -1.
    return static_cast<std::int32_t>(littleEndian<std::uint32_t>());
}
std::uint64_t ByteReader::u64() {
    return littleEndian<std::uint64_t>();
}
float ByteReader::f32() {
    return std::bit_cast<float>(littleEndian<std::uint32_t>());
}
double ByteReader::f64() {
    return std::bit_cast<double>(littleEndian<std::uint64_t>());
}
bool ByteReader::boolean() {
    return *take(1) != 0;
}

Uuid ByteReader::uuid() {
    const std::uint8_t* p = take(16);
    Uuid::Storage bytes;
    std::copy(p, p + 16, bytes.begin());
    return Uuid(bytes);
}

Bytes ByteReader::blob() {
    const std::uint32_t n = u32();
    const std::uint8_t* p = take(n);
    return Bytes(p, p + n);
}

std::string ByteReader::string() {
    const std::uint32_t n = u32();
    const std::uint8_t* p = take(n);
    std::string text(reinterpret_cast<const char*>(p), n);
    // Checked after take, so invalid text still consumes its count and body.
    if (!isValidUtf8(text))
        throw ReadError(ReadError::Kind::badValue);
    return text;
}

Bytes ByteReader::rest() {
    const std::uint8_t* p = data_.data() + offset_;
    const std::size_t n = remaining();
    offset_ = data_.size();
    return Bytes(p, p + n);
}

} // namespace zelto
