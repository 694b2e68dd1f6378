#pragma once
// The buffers file chunks travel in, shared by every connection of the host. A connection receives
// an upload's chunks into them and its file engine gives each back once it is written and hashed;
// a download reads the file into them and the connection's writer gives each back once sent. So a
// transfer in steady state reuses the same few megabytes instead of allocating and zero-filling a
// buffer per chunk.
//
// At most kFileChunkBuffersKeptBytes wait free between transfers.
//
// Threads: any thread; the pool keeps its own lock (BufferPool).
#include <cstddef>

#include "kit/base/BufferPool.h"

namespace zelto {

// About what one upload has in flight: the chunks waiting to be written and to be hashed.
inline constexpr std::size_t kFileChunkBuffersKeptBytes = 8u << 20;

// Never destroyed: a buffer may come back while the process exits.
BufferPool& fileChunkBuffers();

} // namespace zelto
