#pragma once
// Builds a binary payload. Every number is written little-endian, a UUID as its 16 canonical
// bytes, and variable-length data (blobs, strings) with a 4-byte little-endian count in front.
// The frame header's big-endian length is the one exception and is written by the frame layer.
//
// A plain value: used by one thread at a time, by whoever builds the payload.
#include <concepts>
#include <cstdint>
#include <string_view>

#include "kit/base/Bytes.h"
#include "kit/base/Uuid.h"

namespace zelto {

class ByteWriter {
public:
    ByteWriter() = default;

    // Pre-sizes the buffer when the final length is known, so encoders allocate once.
    void reserve(std::size_t bytes) { data_.reserve(bytes); }

    void put(std::uint8_t v) { data_.push_back(v); }
    void put(std::uint16_t v);
    void put(std::uint32_t v);
    void put(std::int32_t v);
    void put(std::uint64_t v);
    void put(float v);  // the IEEE-754 binary32 bit pattern
    void put(double v); // the IEEE-754 binary64 bit pattern
    void put(bool v) { data_.push_back(v ? 0x01 : 0x00); }
    void put(const Uuid& v) { putBytes(v.bytes()); }
    // Any other type (int, long, char...) would silently pick a width; spell the width instead.
    template <typename T> void put(T) = delete;

    // The bytes as they are, without a count.
    void putBytes(ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
    // A 4-byte count, then the bytes. The count must fit in 32 bits; a longer blob is a programming
    // error (the frame layer's limit is far below it).
    void putBlob(ByteView bytes);
    // The bytes of the text, written as a blob; no terminator. The text must already be valid
    // UTF-8 (readers refuse anything else): make outside text valid before it gets here.
    void putString(std::string_view text);

    const Bytes& data() const& { return data_; }
    // Hands the buffer over without a copy: `std::move(writer).data()`.
    Bytes data() && { return std::move(data_); }

private:
    template <std::unsigned_integral U> void putLittleEndian(U v) {
        for (std::size_t i = 0; i < sizeof(U); ++i)
            data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    Bytes data_;
};

} // namespace zelto
