#pragma once
// A PipeWire video consumer of one node (a screen-cast stream) on a thread of its own
// (pw_thread_loop). It negotiates 32-bit RGB in shared memory (BGRx preferred: the host's own
// byte order; BGRA, xRGB, ARGB, RGBx and RGBA are reordered into it while copied) and keeps the
// newest picture: each buffer PipeWire delivers is copied once into a picture of the consumer's,
// and `take` hands the newest one over without copying it again.
//
// Pictures are kept in three buffers: the one being filled on PipeWire's thread, the newest
// finished one, and the one the caller reads; filling never touches the one being read.
//
// Threads: the constructor, `waitForFirst`, `take` and `setReady` from one thread at a time (the
// capture's owner); the rest runs on PipeWire's thread, the ready call too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/CaptureStream.h"

namespace zelto {

class PipeWireFrames {
public:
    // Connects to the session's PipeWire daemon and to `node`; throws CaptureError.
    explicit PipeWireFrames(std::uint32_t node);
    ~PipeWireFrames();

    PipeWireFrames(const PipeWireFrames&) = delete;
    PipeWireFrames& operator=(const PipeWireFrames&) = delete;

    // Waits until the first picture has arrived; false when none came in time or the stream
    // failed.
    bool waitForFirst(std::chrono::milliseconds deadline);
    // The newest picture when it is newer than the last one taken, or (with `force`) the last
    // one again; nullopt otherwise. Valid until the next call. Throws CaptureError once the
    // stream has failed or PipeWire went away.
    std::optional<CapturedImage> take(bool force);
    // Called on PipeWire's thread after each new picture is ready to take; no more once replaced
    // (this waits for a call under way) or once the consumer is destroyed.
    void setReady(std::function<void()> ready);

    // What PipeWire's thread does with a buffer (public for its callbacks).
    struct Picture {
        std::vector<std::uint8_t> bytes;
        int width = 0;
        int height = 0;
        int stride = 0;
        std::uint64_t ptsMicros = 0;
        std::uint64_t sequence = 0;
    };
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    Picture front_;
    std::uint64_t taken_ = 0;
};

// The byte order of a negotiated format, as where B, G and R sit in each 4-byte pixel; nullopt
// for a format the consumer does not take.
struct PixelOrder {
    int b = 0;
    int g = 1;
    int r = 2;
    friend bool operator==(const PixelOrder&, const PixelOrder&) = default;
};
std::optional<PixelOrder> pixelOrderForSpaFormat(std::uint32_t spaVideoFormat);
// Copies `height` rows of `width` pixels from `source` (row pitch `sourceStride`) into `target`
// (row pitch width * 4), putting each pixel's bytes into B, G, R, X order.
void copyPixels(const std::uint8_t* source, int sourceStride, int width, int height,
                PixelOrder order, std::uint8_t* target);

} // namespace zelto
