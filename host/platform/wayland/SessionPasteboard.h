#pragma once
// A Wayland desktop's clipboard as a Pasteboard, over a ClipboardSession of our own: text and PNG
// both ways, TIFF when an owner offers it. The compositor's protocol is the session's business;
// what is read and offered, and the caller's size limit, are decided here.
//
// - Change count: the session's, which moves on every other owner's copy and on our own writes
//   (counted before writeText/writePNG return); the session's event thread calls the change
//   callback as it counts.
// - Reading: the best type the owner offers (UTF-8 text first, then plain text, then Latin-1
//   STRING; image/png or image/tiff as asked: waylandclipboard), read from the session's pipe on
//   the caller's thread. Each step (the request, then each wait for more bytes) waits at most
//   kConversionTimeout; a transfer that grows past the caller's limit is abandoned at once. While
//   we own the clipboard, reads answer from our own offer without asking the compositor.
// - Writing: we become the owner offering the text (as UTF-8 types and Latin-1 STRING) or the PNG
//   bytes as they are, served by the session until another program copies.
//
// Threads: any, at once from several; see the session for who waits on whom.
#include <chrono>
#include <memory>

#include "host/platform/Pasteboard.h"

namespace zelto {

class ClipboardSession;

class SessionPasteboard : public Pasteboard {
public:
    static constexpr std::chrono::milliseconds kConversionTimeout{1000};

    explicit SessionPasteboard(std::unique_ptr<ClipboardSession> session);
    ~SessionPasteboard() override;

    SessionPasteboard(const SessionPasteboard&) = delete;
    SessionPasteboard& operator=(const SessionPasteboard&) = delete;

    std::int64_t changeCount() override;
    std::optional<std::string> text(std::size_t maxBytes) override;
    ImageData image(ImageType type, std::size_t maxBytes) override;
    std::int64_t writeText(const std::string& text) override;
    std::int64_t writePNG(const Bytes& png) override;

private:
    ImageData readType(const std::string& mimeType, std::size_t maxBytes);

    std::unique_ptr<ClipboardSession> session_;
};

} // namespace zelto
