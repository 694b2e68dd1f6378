#include "host/media/SharedDisplayCapture.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>

#include "host/base/Guarded.h"
}

namespace zelto {

namespace {

Mutex& registryMutex() {
    static Mutex mutex;
    return mutex;
}

using Registry = std::map<std::tuple<const ScreenContent*, std::uint32_t, bool, int, int>,
                          std::weak_ptr<SharedDisplayCapture>>;

// Never destroyed: captures may be let go of while the process exits.
Registry& registry() {
    static auto* map = new Registry();
    return *map;
}

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::shared_ptr<SharedDisplayCapture>
SharedDisplayCapture::open(const std::shared_ptr<ScreenContent>& content, std::uint32_t displayID,
                           const CaptureOptions& options, int width, int height) {
    const Key key{content.get(), displayID, options.showsCursor, width, height};
    LockGuard lock(registryMutex());
    auto& slot = registry()[key];
    // An ended capture may still be held by watchers that have yet to hear of its end; a new
    // watcher (say, a client starting again after that end) gets a capture of its own.
    if (auto existing = slot.lock(); existing && !existing->ended())
        return existing;
    // Opened under the registry's lock: two first watchers of one display get one capture.
    std::shared_ptr<SharedDisplayCapture> made(new SharedDisplayCapture(
        key, content->openDisplayCapture(displayID, options), width, height));
    slot = made;
    return made;
}

SharedDisplayCapture::SharedDisplayCapture(Key key, std::unique_ptr<CaptureStream> capture,
                                           int width, int height)
    : key_(key), capture_(std::move(capture)), converter_(width, height) {
    wakes_ = capture_->setPictureReady([this] { pictureReady(); });
    tellsOfItsEnd_ = capture_->tellsOfItsEnd();
}

void SharedDisplayCapture::pictureReady() {
    announced_.fetch_add(1);
    wakeWatchers();
}

void SharedDisplayCapture::wakeWatchers() {
    LockGuard lock(watchersMutex_);
    for (const auto& [id, wake] : watchers_)
        wake();
}

std::uint64_t SharedDisplayCapture::addWatcher(std::function<void()> wake) {
    if (!wakes_ || !wake)
        return 0;
    LockGuard lock(watchersMutex_);
    const auto id = nextWatcher_++;
    watchers_.emplace(id, std::move(wake));
    return id;
}

void SharedDisplayCapture::removeWatcher(std::uint64_t id) {
    if (id == 0)
        return;
    LockGuard lock(watchersMutex_);
    watchers_.erase(id);
}

SharedDisplayCapture::~SharedDisplayCapture() {
    // No wake-up may reach a half-destroyed capture.
    capture_->setPictureReady({});
    LockGuard lock(registryMutex());
    auto it = registry().find(key_);
    // A newer capture of the same key may have taken the slot once this one's last owner let go.
    if (it != registry().end() && it->second.expired())
        registry().erase(it);
}

std::size_t SharedDisplayCapture::openCaptures() {
    LockGuard lock(registryMutex());
    std::size_t open = 0;
    for (const auto& [key, capture] : registry())
        open += capture.expired() ? 0 : 1;
    return open;
}

std::chrono::nanoseconds SharedDisplayCapture::alignedFirstTick(std::chrono::nanoseconds interval) {
    if (interval.count() <= 0)
        return interval;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto into = std::chrono::duration_cast<std::chrono::nanoseconds>(now) % interval;
    return interval - into;
}

bool SharedDisplayCapture::stillAtLastLook() {
    LockGuard lock(mutex_);
    return stillAtLastLook_;
}

bool SharedDisplayCapture::ended() {
    LockGuard lock(mutex_);
    return ended_.has_value();
}

std::optional<SharedDisplayCapture::Picture>
SharedDisplayCapture::next(std::uint64_t seenSequence, bool force,
                           std::chrono::microseconds fresh) {
    LockGuard lock(mutex_);
    if (ended_)
        throw CaptureError(*ended_);
    const auto now = nowMicros();
    // A picture the capture announced is taken now: the watcher woken for it wants exactly it.
    // One that has yet to see the kept picture takes that first, so watchers woken together take
    // one picture between them, as on a shared tick.
    const auto announced = announced_.load();
    const bool keptIsNew = last_ && last_->sequence > seenSequence;
    if (!last_ || now - takenAt_ >= fresh.count() || (announced != announcedTaken_ && !keptIsNew)) {
        announcedTaken_ = announced;
        std::optional<CapturedImage> image;
        try {
            // The stream reports only changes since the picture it last returned, which every
            // watcher that has seen that picture has: forced only while nothing is kept.
            image = capture_->nextFrame(!last_);
        } catch (const CaptureError& e) {
            ended_ = e.what();
            throw;
        }
        takenAt_ = now;
        stillAtLastLook_ = !image;
        if (image) {
            // The last picture is let go of first: the converter writes the changed rows into it
            // in place when nobody holds it any more. A failed conversion leaves none, and the
            // next look takes the whole screen again.
            last_.reset();
            if (auto frame = converter_.convert(*image))
                last_ = Picture{std::move(frame), image->ptsMicros, ++sequence_,
                                capture_->sourceRect()};
            // Watchers resting since their last look at a still screen would not hear of it.
            if (last_ && tellsOfItsEnd())
                wakeWatchers();
        }
    }
    if (!last_ || (!force && last_->sequence <= seenSequence))
        return std::nullopt;
    auto picture = *last_;
    // A picture given again on demand still shows the screen as of the latest look at it.
    if (picture.sequence <= seenSequence)
        picture.ptsMicros = std::max(picture.ptsMicros, static_cast<std::uint64_t>(takenAt_));
    return picture;
}

} // namespace zelto
