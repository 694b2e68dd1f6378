#pragma once
// Where the one request a relayed connection carries ends: how its head frames the body
// (Content-Length, chunked transfer coding, or none), and a tracker that tells, read by read, which
// bytes still belong to that body. Whatever the client sends after it (a pipelined second request,
// one sent despite "Connection: close") never reaches the backend, and a head whose framing two
// parsers could read differently (both framings, a Content-Length that is not one decimal number
// on one line, a coding other than chunked last, a framing line that begins with a blank) is
// refused, so the relay and the backend always agree where it ends.
//
// Threads: none of its own; one tracker belongs to one relayed connection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// The end of an HTTP line, and of a whole head.
inline constexpr std::string_view kHttpLineEnd = "\r\n";
inline constexpr std::string_view kHttpHeadEnd = "\r\n\r\n";

struct RelayBodyFraming {
    enum class Kind { length, chunked };
    Kind kind = Kind::length;
    std::uint64_t length = 0; // for Kind::length; 0 when the head announces no body

    friend bool operator==(const RelayBodyFraming&, const RelayBodyFraming&) = default;
};

// The framing of the body of a request head (with or without its final empty line); nothing when
// it is ambiguous or not one the relay can follow.
std::optional<RelayBodyFraming> relayBodyFraming(std::string_view head);

class RequestBodyTracker {
public:
    explicit RequestBodyTracker(RelayBodyFraming framing);

    // How many of the first bytes of `data` belong to the body; the rest comes after the request.
    // The bytes of the body that go on to the backend are appended to `forward`: all of them but
    // a chunked body's trailer fields, which could carry anything past the relay's head checks
    // (the device's token too); the chunked coding stays whole ("0" CR LF CR LF), and HTTP lets
    // a recipient drop trailer fields. After a malformed chunk nothing more is taken (see failed).
    std::size_t take(std::string_view data, std::string& forward);
    // For a body of known length: `n` (at most remainingLength) bytes of it have passed unseen.
    void passed(std::uint64_t n);
    // The whole body has passed.
    bool done() const { return state_ == State::done; }
    // The chunked coding was malformed: where the body ends cannot be known.
    bool failed() const { return state_ == State::failed; }
    // For a body of known length: the bytes still to come. 0 for a chunked body.
    std::uint64_t remainingLength() const { return chunked_ ? 0 : remaining_; }
    bool chunked() const { return chunked_; }

private:
    enum class State {
        size,
        extension,
        sizeLF,
        data,
        dataCR,
        dataLF,
        trailerStart,
        trailer,
        trailerLF,
        finalLF,
        done,
        failed
    };
    // One byte of the chunked coding outside chunk data.
    void step(char c);

    bool chunked_ = false;
    std::uint64_t remaining_ = 0; // of the body (length) or of the current chunk's data
    bool sawDigit_ = false;
    State state_ = State::done;
};

} // namespace zelto
