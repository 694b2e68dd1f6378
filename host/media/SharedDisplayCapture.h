#pragma once
// One capture and one conversion of a display, shared by every stream that watches it at the same
// encoded size with the same cursor setting. Each watcher pulls on its own frame timer (so a slow
// watcher, held back by its encoder or its link, never holds the others back): the first pull of
// a frame tick captures and converts; pulls that come within `fresh` of it take that picture as it
// is. Watchers at one frame rate tick together (their timers are aligned to the clock, see
// alignedFirstTick), so N watchers cost one capture and one conversion a frame, not N.
//
// A converted picture is read-only once made: every watcher's encoder reads the same frame.
//
// Threads: `open` and `next` from any thread; captures and conversions run on the calling
// thread, one at a time (a mutex), which is the capture stream's one-queue-at-a-time rule.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "host/media/FrameConverter.h"
#include "host/platform/CaptureStream.h"
#include "host/platform/ScreenContent.h"

struct AVFrame;

namespace zelto {

class SharedDisplayCapture {
public:
    struct Picture {
        std::shared_ptr<AVFrame> frame;
        std::uint64_t ptsMicros = 0;
        std::uint64_t sequence = 0; // grows with every picture that changed
        Rect source;                // the captured area in global points
    };

    // The capture of `displayID` at `width` × `height` shared with every other watcher of it with
    // the same settings, opened when there is none. Throws CaptureError as the content does.
    static std::shared_ptr<SharedDisplayCapture> open(const std::shared_ptr<ScreenContent>& content,
                                                      std::uint32_t displayID,
                                                      const CaptureOptions& options, int width,
                                                      int height);

    ~SharedDisplayCapture();
    SharedDisplayCapture(const SharedDisplayCapture&) = delete;
    SharedDisplayCapture& operator=(const SharedDisplayCapture&) = delete;

    // The picture when one newer than `seenSequence` exists (or `force`), taken now unless one
    // was taken within `fresh`; nullopt when the screen has not changed (or the conversion
    // failed). Throws CaptureError when the capture has ended for good, to every watcher.
    std::optional<Picture> next(std::uint64_t seenSequence, bool force,
                                std::chrono::microseconds fresh);

    // Watchers sharing the capture at this process's count (for tests and benchmarks).
    static std::size_t openCaptures();

    // The first delay of a frame timer of `interval` that ticks on the clock's multiples of it,
    // so that timers of one rate tick together.
    static std::chrono::nanoseconds alignedFirstTick(std::chrono::nanoseconds interval);

private:
    using Key = std::tuple<const ScreenContent*, std::uint32_t, bool, int, int>;
    SharedDisplayCapture(Key key, std::unique_ptr<CaptureStream> capture, int width, int height);

    const Key key_;
    std::mutex mutex_;
    std::unique_ptr<CaptureStream> capture_; // guarded by mutex_
    FrameConverter converter_;               // guarded by mutex_
    std::optional<Picture> last_;            // guarded by mutex_
    std::int64_t takenAt_ = 0;               // guarded by mutex_; monotonic microseconds
    std::optional<std::string> ended_;       // guarded by mutex_
};

} // namespace zelto
