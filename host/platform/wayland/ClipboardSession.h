#pragma once
// A Wayland desktop's clipboard as a session of our own sees it, whatever the compositor speaks
// underneath (GnomeClipboardSession: mutter's remote-desktop session; DataControlSession: data
// control): who owns it and with which types, a change count, our own offer, and pipes the owner
// writes into. SessionPasteboard turns any of them into a Pasteboard.
//
// Threads: every call from any thread. changeCount() and owner() answer at once; own() and read()
// wait for the session's event thread, never for a program's answer beyond the session's own
// timeouts. A session whose compositor went away answers at once: nothing to read, no change.
// The change callback runs on the session's event thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/OwnedFd.h"
#include "host/platform/wayland/ClipboardFormats.h"

namespace zelto {

class ClipboardSession {
public:
    // What a read needs to know of the clipboard's owner.
    struct Owner {
        bool alive = false;                                  // the session still runs
        std::shared_ptr<const waylandclipboard::Offer> ours; // set while we own the clipboard
        // The owner's types (ours while we own it); absent while unknown (an owner from before
        // we started, where the compositor does not say).
        std::optional<std::vector<std::string>> types;
    };

    virtual ~ClipboardSession() = default;

    virtual std::int64_t changeCount() const = 0;
    // `callback` is called after every move of the change count (our own changes included) and
    // must not block; replaces the one set before (empty: none), which is not called any more
    // once this returns.
    virtual void onChange(std::function<void()> callback) = 0;
    virtual Owner owner() const = 0;
    // Makes us the owner offering `offer` (not empty); the change count with this change counted,
    // or unchanged when the compositor refused or is gone.
    virtual std::int64_t own(waylandclipboard::Offer offer) = 0;
    // The read end of a pipe the owner writes `mimeType` into, or none (gone, refused, no owner).
    virtual OwnedFd read(const std::string& mimeType) = 0;
};

} // namespace zelto
