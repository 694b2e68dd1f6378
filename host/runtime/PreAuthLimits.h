#pragma once
// What a client may make the host read, buffer and act on before it has authenticated: one read
// takes at most one largest frame, a larger frame closes the connection (judged on its announced
// size, before its payload is buffered), reading waits while replies pile up unread, and only
// control and ping frames are acted on. After authentication the client's backpressure alone holds
// reading back.
//
// Threads: pure decisions, no socket, any thread: the transport and the session ask them at each
// step on the connection's queue.
#include <cstddef>
#include <cstdint>

#include "kit/protocol/Frame.h"
#include "kit/protocol/FrameType.h"

namespace zelto {

struct PreAuthLimits {
    // Reading stops while more than this many bytes wait unsent, and goes on once they have been
    // written: a peer that sends pings and never reads the pongs cannot make the host buffer for
    // it.
    static constexpr std::int64_t kMaxBacklog = 256 * 1024;
    // A frame of any type with a larger payload closes the connection.
    static constexpr std::uint32_t kMaxPayload = 64 * 1024;
    // One read takes at most this many bytes (one largest frame).
    static constexpr std::size_t kMaxRead = kMaxPayload + kFrameHeaderSize;

    // How many bytes the next read may take, given the room the read buffer has.
    static std::size_t readSize(bool authenticated, std::size_t bufferRoom);
    // Whether the next read waits for the write queue to drain.
    static bool readsWait(bool authenticated, bool backpressured, std::int64_t outstandingBytes);
    // Whether a frame with a payload of this many bytes closes the connection.
    static bool refuses(bool authenticated, std::size_t payloadLength);
    // Whether a frame of this type is acted on (the rest are dropped without a word).
    static bool actsOn(bool authenticated, FrameType type);
};

} // namespace zelto
