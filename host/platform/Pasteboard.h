#pragma once
// The desktop's clipboard as the clipboard sync sees it: a change counter that moves on every new
// copy (ours included), a callback told each time it moved, typed reads of text and images, and
// writes that make this host the clipboard's owner.
//
// Threads: every call may come from any thread and at once from several. Reads wait for the
// clipboard's owner to answer, but never longer than the implementation's conversion timeout per
// step, so an owner that never answers costs a caller at most that; changeCount() never waits.
// The change callback runs on the implementation's own event thread, after the count moved.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/base/Guarded.h"
#include "kit/base/Bytes.h"

namespace zelto {

// A pasteboard that cannot be opened: no display server or compositor, or one that offers no
// clipboard to this host.
class PasteboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Pasteboard {
public:
    enum class ImageType { png, tiff };

    // An image read: absent (not offered, refused or not answered in time), too large, or its
    // bytes exactly as offered.
    struct ImageData {
        enum class Status { absent, tooLarge, ok };
        Status status = Status::absent;
        Bytes bytes;
    };

    virtual ~Pasteboard() = default;

    // Moves by at least one with every change of the clipboard's content or owner.
    virtual std::int64_t changeCount() = 0;

    // `callback` is called after every move of the change count (several moves may be told once
    // or each), on the thread that counted it, so nobody has to look at the count to learn of a
    // change. It must not block: it runs where the clipboard is served, sometimes while a write
    // of this pasteboard waits for it. Replaces the callback set before; empty: none. Once this
    // returns, the callback set before is not called any more.
    void onChange(std::function<void()> callback) {
        LockGuard lock(changeMutex_);
        changeCallback_ = std::move(callback);
    }

    // The clipboard's text, or nothing when it offers none, does not answer in time or offers more
    // than `maxBytes`.
    virtual std::optional<std::string> text(std::size_t maxBytes) = 0;
    // The clipboard's image in that type; tooLarge as soon as more than `maxBytes` are offered.
    virtual ImageData image(ImageType type, std::size_t maxBytes) = 0;

    // Makes this host the clipboard's owner, offering the text (or the PNG bytes, as they are)
    // until someone else copies. Returns the change count once the change is counted, so the
    // caller can recognise its own write.
    virtual std::int64_t writeText(const std::string& text) = 0;
    virtual std::int64_t writePNG(const Bytes& png) = 0;

protected:
    // Implementations call this each time their change count moved.
    void changed() {
        LockGuard lock(changeMutex_);
        if (changeCallback_)
            changeCallback_();
    }

private:
    Mutex changeMutex_;
    std::function<void()> changeCallback_ ZELTO_GUARDED_BY(changeMutex_);
};

} // namespace zelto
