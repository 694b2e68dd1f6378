#pragma once
// Cuts the received byte stream of one connection into frames.
//
// Each header is checked as soon as its five bytes are present, before any of its payload: an
// unknown type byte or a length above WireProtocol::kMaxFrameLength throws FrameError at once.
// A throw discards the frames already cut in the same call, and every later call throws the same
// error again (the stream cannot be resynchronised; the connection must close).
//
// Copies: a payload is copied once, from the fed bytes into the frame. Only the unfinished frame
// at the end of a read is kept between calls, so a 512 KiB read full of small frames costs no
// more than one pass over it.
//
// Belongs to one connection and is fed only from that connection's queue; no lock.
#include <array>
#include <optional>
#include <vector>

#include "kit/base/Bytes.h"
#include "kit/protocol/Frame.h"
#include "kit/protocol/FrameError.h"

namespace zelto {

class Deframer {
public:
    Deframer() = default;

    // The complete frames of the stream so far, in stream order. Throws FrameError.
    std::vector<Frame> feed(ByteView received);

    // Bytes received and not yet returned as part of a frame.
    std::size_t bufferedBytes() const { return headerFill_ + pending_.size(); }

    // The checked header of the unfinished frame, once its five bytes are in; lets a connection
    // refuse a frame by its announced size before the payload has been buffered.
    struct PendingHeader {
        FrameType type;
        std::uint32_t length;
    };
    std::optional<PendingHeader> pendingHeader() const;

private:
    // Starts the frame whose header is complete in header_; throws for a bad header.
    void beginPending();
    // Moves as much of `in` as the pending frame still needs into it; true once it is complete.
    bool fillPending(ByteView& in);

    std::array<std::uint8_t, kFrameHeaderSize> header_{};
    std::size_t headerFill_ = 0; // bytes of the unfinished frame's header received so far
    bool havePending_ = false;   // header_ is complete and valid; pending_ collects the payload
    FrameType pendingType_ = FrameType::control;
    std::uint32_t pendingLength_ = 0;
    Bytes pending_;
    std::optional<FrameError> error_; // once set, every call throws it
};

} // namespace zelto
