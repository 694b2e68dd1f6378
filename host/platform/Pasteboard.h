#pragma once
// The desktop's clipboard as the clipboard sync sees it: a change counter that moves on every new
// copy (ours included), typed reads of text and images, and writes that make this host the
// clipboard's owner.
//
// Threads: every call may come from any thread and at once from several. Reads wait for the
// clipboard's owner to answer, but never longer than the implementation's conversion timeout per
// step, so an owner that never answers costs a caller at most that; changeCount() never waits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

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
};

} // namespace zelto
