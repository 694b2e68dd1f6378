#pragma once
// What the media code throws. It never chooses a wire code: the stream session that answers a
// client's request maps each type to the code the client is sent (docs/ERRORS.md).
//
// Threads: plain exception values, thrown and caught on one thread.
#include <stdexcept>

namespace zelto {

class MediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An encoder (video or audio) that cannot be opened, refuses its input, or gives headers that
// cannot be used; the text says what the codec library reported. Becomes "stream.encoder".
class EncoderError : public MediaError {
public:
    using MediaError::MediaError;
};

// A stream target the content does not hold; the text is the detail the client is told. Becomes
// "stream.target".
class StreamTargetError : public MediaError {
public:
    using MediaError::MediaError;
};

} // namespace zelto
