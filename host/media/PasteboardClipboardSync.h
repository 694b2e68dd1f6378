#pragma once
// The host's clipboard sync over the desktop clipboard: once a second it compares the clipboard's
// change count with the last one it saw (or caused) and, when it moved, hands the new content to
// its `Broadcast` (text first, else the image as PNG of at most 5 MiB; a TIFF image is converted).
// A client's content is written with apply() and the change it causes is not sent back out. The
// content present at construction is taken as seen.
//
// Threads: polls and applies run on the sync's queue "zelto.clipboard", so an apply's change count
// is recorded before the next poll reads the count; `broadcast` is called there. currentPayload()
// reads on the caller's thread and touches no state. start() and stop() may be called from any
// thread; stop() cancels the poll timer.
#include <cstdint>
#include <memory>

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
                            SerialQueue::Duration pollInterval = std::chrono::seconds(1));

    void start() override;
    void stop() override;
    void apply(const ClipboardPayload& payload) override;
    std::optional<ClipboardPayload> currentPayload() override;

    // Runs one poll on the queue now and returns when it is done (the timer's work, for tests).
    void pollNow();

private:
    void poll(); // queue only
    std::optional<Bytes> pngFromPasteboard();

    const std::shared_ptr<Pasteboard> pasteboard_;
    const std::shared_ptr<ImageTranscoder> transcoder_;
    const SerialQueue::Duration pollInterval_;
    SerialQueue queue_;
    QueueTimer timer_; // guarded by timerMutex_
    std::mutex timerMutex_;
    std::int64_t lastChangeCount_; // queue only
};

} // namespace zelto
