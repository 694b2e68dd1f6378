#pragma once
// How a connection's downloads keep to its link: from the sink's bulk window (what the link
// drains in a short time), the bytes the connection holds unsent and the chunks read and not yet
// handed to it, whether the next chunk may be read now, and how large; if not, what to wait for.
//
// Everything queued for the client and the chunks read for it stay within the window, so a frame
// sent after them (a pong, a reply, a picture) waits no longer than the window takes to drain.
// Chunks are a quarter of the window, so a slow link is fed small chunks often rather than one
// that fills its window.
//
// Threads: none of its own; pure arithmetic.
#include <cstddef>
#include <cstdint>

namespace zelto {

struct DownloadPace {
    // Bytes read from the file per chunk at most, and at least (a quarter of a small window).
    static constexpr std::size_t kChunkSize = 262144;
    static constexpr std::size_t kMinChunkSize = 16384;

    enum class Wait {
        none,        // read the next chunk now
        forUnsent,   // until the connection holds no more than `mark` unsent
        forHandOver, // until chunks read before are handed to the connection
    };
    struct Step {
        Wait wait = Wait::none;
        std::size_t chunkSize = kChunkSize;
        // With Wait::forUnsent: the most the connection may hold unsent for the next chunk to
        // fit; at that count `next` answers Wait::none, one byte above it waits again.
        std::int64_t mark = 0;
    };

    static std::size_t chunkSizeFor(std::int64_t window);
    // The bytes of the whole frame a chunk of `chunkSize` takes on the link.
    static std::int64_t frameSizeFor(std::size_t chunkSize);
    static Step next(std::int64_t window, std::int64_t unsent, std::int64_t readAhead);
};

} // namespace zelto
