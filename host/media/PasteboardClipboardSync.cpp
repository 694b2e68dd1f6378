#include "host/media/PasteboardClipboardSync.h"

#include <string>

#include "host/base/Guarded.h"
#include "host/base/Log.h"

namespace zelto {

PasteboardClipboardSync::PasteboardClipboardSync(std::shared_ptr<Pasteboard> pasteboard,
                                                 std::shared_ptr<ImageTranscoder> transcoder,
                                                 Broadcast broadcast,
                                                 SerialQueue::Duration pollInterval,
                                                 Listening listening)
    : ClipboardSync(std::move(broadcast), std::move(listening)), pasteboard_(std::move(pasteboard)),
      transcoder_(std::move(transcoder)), pollInterval_(pollInterval), queue_("zelto.clipboard"),
      lastChangeCount_(pasteboard_->changeCount()) {}

PasteboardClipboardSync::~PasteboardClipboardSync() {
    // Once this returns the pasteboard's thread is not inside pasteboardChanged() and will not
    // call it again, so the callback may use `this` without owning it.
    pasteboard_->onChange(nullptr);
    LockGuard lock(timerMutex_);
    timer_.cancel();
}

void PasteboardClipboardSync::start() {
    {
        LockGuard lock(timerMutex_);
        timer_.cancel();
        armed_ = false;
        started_ = true;
        origin_ = Clock::now();
    }
    // Never under timerMutex_: the pasteboard calls back holding its own lock.
    pasteboard_->onChange([this] { pasteboardChanged(); });
    // A copy made between construction and start() is seen on the first tick.
    pasteboardChanged();
}

void PasteboardClipboardSync::stop() {
    pasteboard_->onChange(nullptr);
    LockGuard lock(timerMutex_);
    started_ = false;
    armed_ = false;
    timer_.cancel();
}

void PasteboardClipboardSync::pasteboardChanged() {
    LockGuard lock(timerMutex_);
    if (!started_ || armed_)
        return;
    armed_ = true;
    // The next tick of the clock start() began: copies between two ticks are seen as one change
    // however quickly the pasteboard tells of each.
    const auto now = Clock::now();
    const auto ticks = (now - origin_) / pollInterval_ + 1;
    const auto due = origin_ + ticks * pollInterval_;
    timer_ = queue_.after(std::chrono::duration_cast<SerialQueue::Duration>(due - now),
                          [weak = weak_from_this()] {
                              if (auto self = weak.lock())
                                  self->tick();
                          });
}

void PasteboardClipboardSync::tick() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    {
        LockGuard lock(timerMutex_);
        if (!started_)
            return;
        // Disarmed before the count is read: a change counted from here on arms the next tick.
        armed_ = false;
    }
    poll();
}

void PasteboardClipboardSync::pollNow() {
    queue_.sync([this] { poll(); });
}

void PasteboardClipboardSync::poll() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto count = pasteboard_->changeCount();
    if (count == lastChangeCount_)
        return;
    // Remembered even when there is nothing to offer, so that content is not looked at again.
    lastChangeCount_ = count;
    if (!anyoneListening())
        return; // read for nobody: a client that comes later asks for the clipboard itself
    auto payload = currentPayload();
    if (!payload)
        return;
    Log::clipboard.v("pushing local clipboard change #" + std::to_string(count));
    broadcast(*payload);
}

void PasteboardClipboardSync::apply(const ClipboardPayload& payload) {
    queue_.async([weak = weak_from_this(), payload] {
        auto self = weak.lock();
        if (!self)
            return;
        std::int64_t count;
        if (const auto* text = std::get_if<ClipboardContent::Text>(&payload.content.value))
            count = self->pasteboard_->writeText(text->text);
        else
            count = self->pasteboard_->writePNG(
                std::get<ClipboardContent::Image>(payload.content.value).png);
        // The next poll sees no change (the tick the write itself armed included): the client's
        // content is not echoed to anyone.
        self->lastChangeCount_ = count;
        Log::clipboard.v("applied remote clipboard");
    });
}

std::optional<ClipboardPayload> PasteboardClipboardSync::currentPayload() {
    if (auto text = pasteboard_->text(kMaxTextBytes); text && !text->empty())
        return ClipboardPayload{ClipboardContent{ClipboardContent::Text{std::move(*text)}}};
    if (auto png = pngFromPasteboard(); png && png->size() <= kMaxImageBytes)
        return ClipboardPayload{ClipboardContent{ClipboardContent::Image{std::move(*png)}}};
    return std::nullopt;
}

std::optional<Bytes> PasteboardClipboardSync::pngFromPasteboard() {
    using Status = Pasteboard::ImageData::Status;
    auto png = pasteboard_->image(Pasteboard::ImageType::png, kMaxImageBytes);
    if (png.status == Status::ok)
        return std::move(png.bytes);
    if (png.status == Status::tooLarge)
        return std::nullopt; // a PNG too large to offer is not replaced by another form
    auto tiff = pasteboard_->image(Pasteboard::ImageType::tiff, kMaxTiffBytes);
    if (tiff.status != Status::ok)
        return std::nullopt;
    const auto size = transcoder_->size(tiff.bytes);
    if (!size)
        return std::nullopt;
    return transcoder_->png(tiff.bytes, *size);
}

} // namespace zelto
