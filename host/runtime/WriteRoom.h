#pragma once
// How much the next write of a connection's queue may hand its socket: what the connection's flow
// control answers (LinkEstimate, LinkMeter) and what its writer keeps to (FrameWriter).
//
// Threads: a plain value.
#include <cstdint>
#include <limits>

namespace zelto {

// `bytes` > 0: write at most that many (a frame may then leave in parts, its rest first in the
// next write). Otherwise wait, and look again: after `retryMicros`, or (0) once the socket turns
// writable. The default bounds nothing.
struct WriteRoom {
    std::int64_t bytes = std::numeric_limits<std::int64_t>::max();
    std::int64_t retryMicros = 0;
};

} // namespace zelto
