#pragma once
// The clipboard of a Wayland compositor that offers data control (wlroots compositors such as
// sway, and kwin) as a Pasteboard, through a DataControlSession: text and PNG both ways, TIFF when
// an owner offers it, without a window or the keyboard focus.
//
// - Change count: the session's, which moves on every other program's copy and on our own writes
//   (counted before writeText/writePNG return).
// - Reading: the best type the owner offers (the formats GNOME's clipboard reads:
//   gnomeclipboard), received through the session's pipe on the caller's thread. Each step (the
//   request, then each wait for more bytes) waits at most kConversionTimeout; a transfer that grows
//   past the caller's limit is abandoned at once. While we own the clipboard, reads answer from
//   our own offer without asking the compositor.
// - Writing: the session offers the text (as UTF-8 types and Latin-1 STRING) or the PNG bytes as
//   they are, until another program copies.
// - A compositor that goes away ends the pasteboard: reads answer nothing at once, writes change
//   nothing.
//
// Threads: any, at once from several; see DataControlSession for who waits on whom.
#include <chrono>
#include <memory>

#include "host/platform/Pasteboard.h"

namespace zelto {

class DataControlSession;

class DataControlPasteboard final : public Pasteboard {
public:
    static constexpr std::chrono::milliseconds kConversionTimeout{1000};

    // Opens the session. Throws PasteboardError when there is no compositor, it offers no data
    // control or no seat.
    static std::shared_ptr<DataControlPasteboard> open();
    // Whether the session's compositor offers data control (one roundtrip on a connection of its
    // own; false without a compositor).
    static bool offered();
    // Withdraws our offer, if any, and joins the session's thread.
    ~DataControlPasteboard() override;

    DataControlPasteboard(const DataControlPasteboard&) = delete;
    DataControlPasteboard& operator=(const DataControlPasteboard&) = delete;

    std::int64_t changeCount() override;
    std::optional<std::string> text(std::size_t maxBytes) override;
    ImageData image(ImageType type, std::size_t maxBytes) override;
    std::int64_t writeText(const std::string& text) override;
    std::int64_t writePNG(const Bytes& png) override;

private:
    explicit DataControlPasteboard(std::unique_ptr<DataControlSession> session);
    ImageData readType(const std::string& mimeType, std::size_t maxBytes);

    std::unique_ptr<DataControlSession> session_;
};

} // namespace zelto
