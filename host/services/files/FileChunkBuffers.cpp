/*
 * Makes the host's one chunk buffer pool on first use, never freed.
 */
#include "host/services/files/FileChunkBuffers.h"

namespace zelto {

BufferPool& fileChunkBuffers() {
    static auto* pool = new BufferPool(kFileChunkBuffersKeptBytes);
    return *pool;
}

} // namespace zelto
