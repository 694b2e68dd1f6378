#pragma once
// The host's clipboard sync over the desktop clipboard. While started it looks at the clipboard's
// change count on the ticks of a 1 s clock that starts with start(), but only on a tick after the
// pasteboard told of a change: a clipboard nobody touches wakes nothing. When the count moved
// since the last one it saw (or caused), it hands the new content to its `Broadcast` (text first,
// else the image as PNG of at most 5 MiB; a TIFF image is converted); several copies between two
// ticks are one change, the last. A client's content is written with apply() and the change it
// causes is not sent back out. The content present at construction is taken as seen. A change
// seen while nobody is listening is taken as seen without reading the content, which nobody would
// receive.
//
// Threads: polls and applies run on the sync's queue "zelto.clipboard", so an apply's change count
// is recorded before the next poll reads the count; `broadcast` is called there. The pasteboard's
// change callback (on its own event thread) only arms the next tick. currentPayload() reads on
// the caller's thread and touches no state. start() and stop() may be called from any thread;
// stop() cancels an armed tick and stops listening to the pasteboard.
#include <cstdint>
#include <memory>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/media/ClipboardSync.h"
#include "host/platform/ImageTranscoder.h"
#include "host/platform/Pasteboard.h"

namespace zelto {

class PasteboardClipboardSync final : public ClipboardSync,
                                      public std::enable_shared_from_this<PasteboardClipboardSync> {
public:
    // The largest PNG offered to clients.
    static constexpr std::size_t kMaxImageBytes = 5242880;
    // Larger texts are not read (they would not fit one control message).
    static constexpr std::size_t kMaxTextBytes = 16 * 1024 * 1024;
    // A TIFF is read up to this size before conversion.
    static constexpr std::size_t kMaxTiffBytes = 64 * 1024 * 1024;

    PasteboardClipboardSync(std::shared_ptr<Pasteboard> pasteboard,
                            std::shared_ptr<ImageTranscoder> transcoder, Broadcast broadcast,
                            SerialQueue::Duration pollInterval = std::chrono::seconds(1),
                            Listening listening = nullptr);
    ~PasteboardClipboardSync() override;

    void start() override;
    void stop() override;
    void apply(const ClipboardPayload& payload) override;
    std::optional<ClipboardPayload> currentPayload() override;

    // Runs one poll on the queue now and returns when it is done (a tick's work, for tests).
    void pollNow();

private:
    using Clock = std::chrono::steady_clock;

    // The pasteboard's change callback: arms the next tick unless one is armed.
    void pasteboardChanged();
    void tick(); // queue only
    void poll(); // queue only
    std::optional<Bytes> pngFromPasteboard();

    const std::shared_ptr<Pasteboard> pasteboard_;
    const std::shared_ptr<ImageTranscoder> transcoder_;
    const SerialQueue::Duration pollInterval_;
    SerialQueue queue_;
    Mutex timerMutex_;
    bool started_ ZELTO_GUARDED_BY(timerMutex_) = false;
    // The clock's first tick is one interval on.
    Clock::time_point origin_ ZELTO_GUARDED_BY(timerMutex_);
    QueueTimer timer_ ZELTO_GUARDED_BY(timerMutex_); // the armed tick
    bool armed_ ZELTO_GUARDED_BY(timerMutex_) = false;
    std::int64_t lastChangeCount_; // queue only
};

} // namespace zelto
