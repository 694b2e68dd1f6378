#pragma once
// The GNOME (mutter) Wayland desktop's clipboard as a Pasteboard, through a remote-desktop
// session of our own (GnomeClipboardSession): text and PNG both ways, TIFF when an owner offers it.
//
// - Change count: the session's, which moves on every other owner's SelectionOwnerChanged and on
//   our own writes (counted before writeText/writePNG return).
// - Reading: the best type the owner offers (UTF-8 text first, then plain text, then Latin-1
//   STRING; image/png or image/tiff as asked), read from the compositor's pipe on the caller's
//   thread. Each step (the request, then each wait for more bytes) waits at most
//   kConversionTimeout; a transfer that grows past the caller's limit is abandoned at once. While
//   we own the clipboard, reads answer from our own offer without asking the compositor.
// - Writing: we become the owner offering the text (as UTF-8 types and Latin-1 STRING) or the PNG
//   bytes as they are, served by the session until another client copies.
//
// Threads: any, at once from several; see GnomeClipboardSession for who waits on whom.
#include <chrono>
#include <memory>

#include "host/platform/Pasteboard.h"

namespace zelto {

class GnomeClipboardSession;

class GnomePasteboard final : public Pasteboard {
public:
    static constexpr std::chrono::milliseconds kConversionTimeout{1000};

    // Opens the session. Throws PasteboardError when the compositor offers no clipboard.
    static std::shared_ptr<GnomePasteboard> open();
    ~GnomePasteboard() override;

    GnomePasteboard(const GnomePasteboard&) = delete;
    GnomePasteboard& operator=(const GnomePasteboard&) = delete;

    std::int64_t changeCount() override;
    std::optional<std::string> text(std::size_t maxBytes) override;
    ImageData image(ImageType type, std::size_t maxBytes) override;
    std::int64_t writeText(const std::string& text) override;
    std::int64_t writePNG(const Bytes& png) override;

private:
    explicit GnomePasteboard(std::unique_ptr<GnomeClipboardSession> session);
    ImageData readType(const std::string& mimeType, std::size_t maxBytes);

    std::unique_ptr<GnomeClipboardSession> session_;
};

} // namespace zelto
