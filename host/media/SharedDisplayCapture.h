#pragma once
// One capture and one conversion of a display, shared by every stream that watches it at the same
// encoded size with the same cursor setting. Each watcher pulls on its own frame timer (so a slow
// watcher, held back by its encoder or its link, never holds the others back): the first pull of
// a frame tick captures and converts; pulls that come within `fresh` of it take that picture as it
// is. Watchers at one frame rate tick together (their timers are aligned to the clock, see
// alignedFirstTick), so N watchers cost one capture and one conversion a frame, not N.
//
// A converted picture is read-only while anyone holds it: every watcher's encoder reads the same
// frame. Once all have let it go, the converter may write the next changed rows into it in place.
//
// A capture that tells when a picture arrives (CaptureStream::setPictureReady) wakes every
// watcher that asked (addWatcher), so each takes the picture at once, within its own frame rate,
// instead of on its next tick; a picture so announced is always taken by the next pull, however
// fresh the last one, unless that watcher has yet to see the kept picture (it gets that first).
//
// Threads: `open`, `next`, `addWatcher` and `removeWatcher` from any thread; captures and
// conversions run on the calling thread, one at a time (a mutex), which is the capture stream's
// one-queue-at-a-time rule. Wake-ups run on the capture's own thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "host/base/Guarded.h"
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

    // Whether the capture tells when a picture arrives (else watchers find them on their ticks).
    bool wakes() const { return wakes_; }
    // Whether it also tells when it ends, so a watcher may stop looking while nothing arrives.
    // Such a capture tells only while the screen is still (the last look found nothing), and a
    // picture one watcher's look makes wakes the others, who may be resting.
    bool tellsOfItsEnd() const { return wakes_ && tellsOfItsEnd_; }
    // Whether the latest look at the screen found nothing new.
    bool stillAtLastLook();
    // `wake` is called, on the capture's own thread, each time a new picture is there; it must
    // return quickly (post to the watcher's queue). Returns the id to remove it by, 0 when the
    // capture cannot tell (nothing is kept).
    std::uint64_t addWatcher(std::function<void()> wake);
    // After this returns, the watcher's wake runs no more (a call under way has ended).
    void removeWatcher(std::uint64_t id);

    // Watchers sharing the capture at this process's count (for tests and benchmarks).
    static std::size_t openCaptures();

    // The first delay of a frame timer of `interval` that ticks on the clock's multiples of it,
    // so that timers of one rate tick together.
    static std::chrono::nanoseconds alignedFirstTick(std::chrono::nanoseconds interval);

private:
    using Key = std::tuple<const ScreenContent*, std::uint32_t, bool, int, int>;
    SharedDisplayCapture(Key key, std::unique_ptr<CaptureStream> capture, int width, int height);

    void pictureReady();
    void wakeWatchers();
    bool ended();

    const Key key_;
    // Declared before the capture, which calls pictureReady until it is destroyed.
    Mutex watchersMutex_;
    std::map<std::uint64_t, std::function<void()>> watchers_ ZELTO_GUARDED_BY(watchersMutex_);
    std::uint64_t nextWatcher_ ZELTO_GUARDED_BY(watchersMutex_) = 1;
    std::atomic<std::uint64_t> announced_{0}; // pictures the capture said were ready
    std::uint64_t announcedTaken_ ZELTO_GUARDED_BY(mutex_) = 0;
    bool wakes_ = false;         // set once, in the constructor
    bool tellsOfItsEnd_ = false; // set once, in the constructor

    Mutex mutex_;
    std::unique_ptr<CaptureStream> capture_ ZELTO_GUARDED_BY(mutex_);
    FrameConverter converter_ ZELTO_GUARDED_BY(mutex_);
    std::optional<Picture> last_ ZELTO_GUARDED_BY(mutex_);
    std::uint64_t sequence_ ZELTO_GUARDED_BY(mutex_) = 0; // of the last picture made
    std::int64_t takenAt_ ZELTO_GUARDED_BY(mutex_) = 0;   // monotonic microseconds
    bool stillAtLastLook_ ZELTO_GUARDED_BY(mutex_) = false;
    std::optional<std::string> ended_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
