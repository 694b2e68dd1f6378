#pragma once
// The error of Deframer::feed: a frame header that cannot be accepted. Fatal for the connection
// that received it; the deframer never resynchronises.
#include <cstdint>
#include <stdexcept>

namespace zelto {

class FrameError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t {
        unknownType, // value(): the type byte, which names no frame type
        oversized,   // value(): the announced length, above WireProtocol::kMaxFrameLength
    };

    static FrameError unknownType(std::uint8_t typeByte);
    static FrameError oversized(std::uint32_t announcedLength);

    Kind kind() const { return kind_; }
    std::uint32_t value() const { return value_; }

    // what() reads "unknownType(7)" or "oversized(33554433)".
    friend bool operator==(const FrameError& a, const FrameError& b) {
        return a.kind_ == b.kind_ && a.value_ == b.value_;
    }

private:
    FrameError(Kind kind, std::uint32_t value);

    Kind kind_;
    std::uint32_t value_;
};

} // namespace zelto
