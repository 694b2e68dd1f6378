#include "host/services/files/DownloadPace.h"

#include <algorithm>

#include "kit/protocol/FileChunk.h"
#include "kit/protocol/Frame.h"

namespace zelto {

std::size_t DownloadPace::chunkSizeFor(std::int64_t window) {
    return std::clamp(static_cast<std::size_t>(std::max<std::int64_t>(window, 0)) / 4,
                      kMinChunkSize, kChunkSize);
}

std::int64_t DownloadPace::frameSizeFor(std::size_t chunkSize) {
    return static_cast<std::int64_t>(kFrameHeaderSize + FileChunk::kHeaderSize + chunkSize);
}

DownloadPace::Step DownloadPace::next(std::int64_t window, std::int64_t queued,
                                      std::int64_t readAhead) {
    Step step;
    step.chunkSize = chunkSizeFor(window);
    const std::int64_t frameSize = frameSizeFor(step.chunkSize);
    const std::int64_t ahead = queued + readAhead;
    // Nothing ahead: one chunk goes even when the window is smaller than a frame.
    if (ahead == 0 || ahead + frameSize <= window)
        return step;
    if (readAhead > 0) {
        // Chunks read and not yet handed over stand ahead: their hand-over is the next change.
        step.wait = Wait::forHandOver;
        return step;
    }
    // Only the channel's queue stands ahead: it has drained enough once the next frame fits
    // (or, in a window smaller than a frame, once it is empty).
    step.wait = Wait::forRoom;
    step.room = std::min(frameSize, window);
    return step;
}

} // namespace zelto
