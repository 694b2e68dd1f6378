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
// more than one pass over it. A large payload (kDirectPayload and up, such as a file chunk) need
// not be copied at all: the reader receives it straight into the frame through `payloadRoom`.
// Given a BufferPool, the room for a payload of up to a mebibyte is a recycled buffer, which is
// not zero-filled before the bytes that arrive overwrite it; whoever ends up with the payload may
// give it back.
//
// Belongs to one connection and is fed only from that connection's queue; no lock.
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "kit/base/BufferPool.h"
#include "kit/base/Bytes.h"
#include "kit/protocol/Frame.h"
#include "kit/protocol/FrameError.h"

namespace zelto {

class Deframer {
public:
    Deframer() = default;
    // Room for large payloads comes from `pool`, which must outlive the deframer.
    explicit Deframer(BufferPool* pool) : pool_(pool) {}

    // Pending payloads of at least this many bytes offer room to be received into directly.
    static constexpr std::size_t kDirectPayload = 64 * 1024;

    // The complete frames of the stream so far, in stream order. Throws FrameError.
    std::vector<Frame> feed(ByteView received);
    // The same, after `inRoom` received bytes were written at the start of payloadRoom(): they
    // are taken as the next bytes of the stream, then `received` follows them.
    std::vector<Frame> feed(std::size_t inRoom, ByteView received);

    // Where the next bytes of the unfinished frame's payload go when the reader receives them
    // straight into the frame: empty unless the frame's header is in and its payload is at least
    // kDirectPayload bytes. Room is made for at most 1 MiB beyond what has arrived (a bare header
    // reserves no more than that), and asking again before the next feed gives the same span.
    std::span<std::uint8_t> payloadRoom();

    // Bytes received and not yet returned as part of a frame.
    std::size_t bufferedBytes() const { return headerFill_ + pendingFill_; }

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
    // The completed pending frame, handed over; the next frame starts with its header.
    Frame takePending();
    // Cuts `in` into `frames` (feed's work after any bytes received into the room).
    void cut(ByteView in, std::vector<Frame>& frames);
    // Whether the unfinished frame's room is one buffer from the pool.
    bool pooledRoom() const;

    BufferPool* pool_ = nullptr;

    std::array<std::uint8_t, kFrameHeaderSize> header_{};
    std::size_t headerFill_ = 0; // bytes of the unfinished frame's header received so far
    bool havePending_ = false;   // header_ is complete and valid; pending_ collects the payload
    FrameType pendingType_ = FrameType::control;
    std::uint32_t pendingLength_ = 0;
    // The payload so far: its first pendingFill_ bytes have arrived; any beyond them are room
    // handed out by payloadRoom and not yet filled.
    Bytes pending_;
    std::size_t pendingFill_ = 0;
    std::optional<FrameError> error_; // once set, every call throws it
};

} // namespace zelto
