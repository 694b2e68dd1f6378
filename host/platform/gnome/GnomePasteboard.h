#pragma once
// The GNOME (mutter) Wayland desktop's clipboard as a Pasteboard, through a remote-desktop
// session of our own (GnomeClipboardSession): text and PNG both ways, TIFF when an owner offers it.
// What is read and offered is SessionPasteboard's; mutter tells the owner's types on each change,
// but not those of an owner from before the session started, so those are tried in turn.
//
// Threads: any, at once from several; see GnomeClipboardSession for who waits on whom.
#include <memory>

#include "host/platform/wayland/SessionPasteboard.h"

namespace zelto {

class GnomePasteboard final : public SessionPasteboard {
public:
    // Opens the session. Throws PasteboardError when the compositor offers no clipboard.
    static std::shared_ptr<GnomePasteboard> open();

private:
    using SessionPasteboard::SessionPasteboard;
};

} // namespace zelto
