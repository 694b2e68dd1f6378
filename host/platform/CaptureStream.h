#pragma once
// One running capture of an area of the screen, pulled frame by frame by its owner's timer. It
// reports only pictures that changed since the last one it returned, so an unchanged screen costs
// no conversion or encoding. A capture that is handed its pictures (a compositor pushes them) can
// also tell its owner when one is there, so the owner takes it at once instead of on its next
// tick (setPictureReady).
//
// Threads: a stream is used by one queue at a time (its stream session's); it needs no lock. The
// picture-ready call alone comes from a thread of the capture's own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "kit/base/Rect.h"

namespace zelto {

// A capture that cannot be opened or that the system ended (display gone, connection lost).
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CaptureOptions {
    bool showsCursor = false;
};

// Readable bytes that follow the last row of every captured picture. The converter reads the
// picture in place with whole-vector loads that run up to 16 bytes past the last pixel; a
// 1080p picture ends exactly on a page boundary, so without this slack that read could fault.
inline constexpr std::size_t kCapturedImageSlack = 64;

// One picture as 32-bit pixels in memory order B, G, R, X (the fourth byte is padding, never
// alpha), followed by at least kCapturedImageSlack readable bytes. The pixels belong to the
// stream and stay valid until its next call.
struct CapturedImage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    // Monotonic capture clock, microseconds.
    std::uint64_t ptsMicros = 0;
    // Optional: the rows [first, first + count) hold every change since the picture the stream
    // returned before this one (so rows outside them are as they were then). Unset: everything
    // may have changed, which a capture that does not know is always free to say.
    struct Rows {
        int first = 0;
        int count = 0;
    };
    std::optional<Rows> changedRows = std::nullopt;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;

    // The picture when something changed since the last returned one (the first call always
    // returns one), or when `force` is set; nullopt otherwise. Throws CaptureError when the
    // capture has ended for good.
    virtual std::optional<CapturedImage> nextFrame(bool force) = 0;
    virtual void setShowsCursor(bool shows) = 0;
    // The captured area in global points.
    virtual Rect sourceRect() const = 0;
    // Asks to be told when a new picture is there to take; false when this capture cannot tell
    // (its owner then finds new pictures by pulling on its timer alone). `ready` runs on a thread
    // of the capture's own, while a picture was just made ready: it must return quickly and never
    // call into the stream (the owner hops to its own queue). It runs no more once replaced (an
    // empty function stops the calls) or once the stream is destroyed.
    // By value: the captures that can tell keep the function they are given.
    virtual bool setPictureReady(
        std::function<void()> /*ready*/) { // NOLINT(performance-unnecessary-value-param)
        return false;
    }
    // Whether the ready call also comes when the capture ends (its next pull then throws). Only
    // then may the owner stop pulling while no picture comes: else an end would go unnoticed.
    virtual bool tellsOfItsEnd() const { return false; }
};

} // namespace zelto
