#pragma once
// How a download keeps to its share of the link: from its channel's window (its share of what
// the link drains in a short time, SinkChannel::window), the bytes its channel holds queued and
// its chunks read and not yet handed to the channel, whether the next chunk may be read now, and
// how large; if not, what to wait for.
//
// What the channel holds and the chunks read for it stay within the window. Chunks are a quarter
// of the window, so a slow link is fed small chunks often rather than one that fills its window.
//
// Threads: none of its own; pure arithmetic.
#include <cstddef>
#include <cstdint>

namespace zelto {

struct DownloadPace {
    // Bytes read from the file per chunk at most, and at least (a quarter of a small window: a
    // channel's smallest window, on a slow link shared with other producers, still holds a few,
    // so the download keeps a frame queued for its turn rather than wait for an empty queue).
    static constexpr std::size_t kChunkSize = 262144;
    static constexpr std::size_t kMinChunkSize = 4096;

    enum class Wait {
        none,        // read the next chunk now
        forRoom,     // until the channel has `room` bytes of room (SinkChannel::whenRoom)
        forHandOver, // until chunks read before are handed to the connection
    };
    struct Step {
        Wait wait = Wait::none;
        std::size_t chunkSize = kChunkSize;
        // With Wait::forRoom: the room the next chunk needs, at most the window; once the
        // channel holds no more than the window less this, `next` answers Wait::none, and one
        // byte more waits again.
        std::int64_t room = 0;
    };

    static std::size_t chunkSizeFor(std::int64_t window);
    // The bytes of the whole frame a chunk of `chunkSize` takes on the link.
    static std::int64_t frameSizeFor(std::size_t chunkSize);
    static Step next(std::int64_t window, std::int64_t queued, std::int64_t readAhead);
};

} // namespace zelto
