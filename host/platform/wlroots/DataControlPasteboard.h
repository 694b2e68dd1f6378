#pragma once
// The clipboard of a Wayland compositor that offers data control (zwlr_data_control_manager_v1:
// wlroots compositors such as sway, and kwin) as a Pasteboard: text and PNG both ways, TIFF when
// an owner offers it, without a window or the keyboard focus.
//
// - Change count: moves on every other program's copy (SelectionChanges tells those from the
//   echo of our own) and on our own writes (counted before writeText/writePNG return).
// - Reading: the best type the owner offers (the formats GNOME's clipboard reads:
//   gnomeclipboard), received through a pipe the caller reads on its own thread. Each step (the
//   request, then each wait for more bytes) waits at most kConversionTimeout; a transfer that grows
//   past the caller's limit is abandoned at once. While we own the clipboard, reads answer from
//   our own offer without asking the compositor.
// - Writing: a data source of ours offering the text (as UTF-8 types and Latin-1 STRING) or the
//   PNG bytes as they are; each request is written to its pipe without blocking the thread (at
//   most kSendTimeout without progress), until another program copies.
// - A compositor that goes away ends the pasteboard: reads answer nothing at once, writes change
//   nothing.
//
// Threads: the Wayland thread "zelto.clipwl" owns the connection. Public calls may come from any
// thread: changeCount() reads an atomic, reads take a snapshot under a mutex, writes and the
// start of a read post to the Wayland thread and wait for it (never on a program's answer).
#include <chrono>
#include <memory>

#include "host/platform/Pasteboard.h"
#include "host/platform/gnome/GnomeClipboardFormats.h"

namespace zelto {

class DataControlPasteboard final : public Pasteboard {
public:
    static constexpr std::chrono::milliseconds kConversionTimeout{1000};
    static constexpr std::chrono::seconds kSendTimeout{5};

    // Connects to the session's compositor (WAYLAND_DISPLAY) and starts watching its clipboard.
    // Throws PasteboardError when there is no compositor, it offers no data control or no seat.
    static std::shared_ptr<DataControlPasteboard> open();
    // Whether the session's compositor offers data control (one roundtrip on a connection of its
    // own; false without a compositor).
    static bool offered();
    // Withdraws our offer, if any, and joins the Wayland thread.
    ~DataControlPasteboard() override;

    DataControlPasteboard(const DataControlPasteboard&) = delete;
    DataControlPasteboard& operator=(const DataControlPasteboard&) = delete;

    std::int64_t changeCount() override;
    std::optional<std::string> text(std::size_t maxBytes) override;
    ImageData image(ImageType type, std::size_t maxBytes) override;
    std::int64_t writeText(const std::string& text) override;
    std::int64_t writePNG(const Bytes& png) override;

    struct Impl;

private:
    explicit DataControlPasteboard(std::unique_ptr<Impl> impl);
    ImageData readType(const std::string& mimeType, std::size_t maxBytes);
    std::int64_t own(gnomeclipboard::Offer offer);

    std::unique_ptr<Impl> impl_;
};

} // namespace zelto
