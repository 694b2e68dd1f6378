#pragma once
// Reads a binary payload written by ByteWriter, front to back. Every read either consumes its
// whole item or throws ByteReader::ReadError; a short item consumes nothing of itself (for blobs
// and strings the 4-byte count has been consumed before the body is found short).
//
// The reader does not own its input: the viewed bytes must outlive it. Every buffer a read returns
// is an independent copy. A plain value: used by one thread at a time, by whoever parses.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kit/base/Bytes.h"
#include "kit/base/Uuid.h"

namespace zelto {

class ByteReader {
public:
    class ReadError : public std::runtime_error {
    public:
        enum class Kind : std::uint8_t {
            underflow, // fewer bytes remain than the item needs
            badValue,  // the bytes are present but form no valid value (bad UTF-8, unknown tag)
        };

        explicit ReadError(Kind kind);
        Kind kind() const { return kind_; }
        friend bool operator==(const ReadError& a, const ReadError& b) {
            return a.kind_ == b.kind_;
        }

    private:
        Kind kind_;
    };

    // A reader at the first byte of `data`; a subspan reads from its own first byte.
    explicit ByteReader(ByteView data) : data_(data) {}

    // Index of the next unread byte, counted from the start of the viewed data.
    std::size_t offset() const { return offset_; }
    std::size_t remaining() const { return data_.size() - offset_; }

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::int32_t i32();
    std::uint64_t u64();
    float f32();
    double f64();
    bool boolean(); // any non-zero byte is true
    Uuid uuid();
    Bytes blob();         // 4-byte count, then that many bytes
    std::string string(); // as blob(), then strict UTF-8 (badValue otherwise, bytes consumed)
    Bytes rest();         // every unread byte (possibly none); never throws

private:
    // Consumes n bytes and returns where they start, or throws underflow consuming nothing.
    const std::uint8_t* take(std::size_t n);
    template <typename U> U littleEndian() {
        const std::uint8_t* p = take(sizeof(U));
        U v = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i)
            v = static_cast<U>(v | static_cast<U>(p[i]) << (8 * i));
        return v;
    }

    ByteView data_;
    std::size_t offset_ = 0;
};

} // namespace zelto
