#pragma once
// The X11 CLIPBOARD selection as a Pasteboard, on a connection and thread of its own so that
// neither a GUI toolkit's main loop nor a slow clipboard owner ever holds up a caller's queue.
//
// - Change count: XFixes selection-owner notifications for CLIPBOARD (a new owner, an owner's
//   window destroyed, an owner's client gone) each move it by one, our own ownership included;
//   the change callback is called on the event thread as each is counted.
// - Reading: TARGETS first (kept per change count), then UTF8_STRING or STRING, image/png or
//   image/tiff, converted into a property of our own window. Large transfers come in pieces
//   (INCR). Each step waits at most kConversionTimeout for the owner; a transfer that grows past
//   the caller's limit is abandoned at once.
// - Writing: we become the owner and serve TARGETS, UTF8_STRING, STRING, TEXT,
//   text/plain;charset=utf-8 or image/png to whoever asks, in pieces (INCR) when the data exceeds
//   one request, until another client takes the selection.
//
// Threads: the event thread "zelto.clipx11" owns all X state. Public calls post a command to it
// and wait for the answer (reads and writes) or read an atomic (changeCount); the thread keeps
// serving other clients and counting changes while a read waits on a slow owner.
#include <chrono>
#include <memory>
#include <stdexcept>

#include "host/platform/Pasteboard.h"

namespace zelto {

class X11Connection;

class X11Pasteboard final : public Pasteboard {
public:
    static constexpr std::chrono::milliseconds kConversionTimeout{1000};

    // Connects to `display` (nullptr: $DISPLAY) and starts the event thread. Throws
    // PasteboardError when no X server answers or it lacks XFIXES.
    static std::shared_ptr<X11Pasteboard> open(const char* display = nullptr);
    // Stops and joins the event thread; the selection, when ours, is given up.
    ~X11Pasteboard() override;

    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    std::int64_t changeCount() override;
    std::optional<std::string> text(std::size_t maxBytes) override;
    ImageData image(ImageType type, std::size_t maxBytes) override;
    std::int64_t writeText(const std::string& text) override;
    std::int64_t writePNG(const Bytes& png) override;

    struct Impl;

private:
    explicit X11Pasteboard(std::shared_ptr<X11Connection> connection);

    std::unique_ptr<Impl> impl_;
};

} // namespace zelto
