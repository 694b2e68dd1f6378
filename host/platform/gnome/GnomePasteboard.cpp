#include "host/platform/gnome/GnomePasteboard.h"

#include "host/platform/gnome/GnomeClipboardSession.h"

namespace zelto {

// Wraps a freshly opened GnomeClipboardSession in a GnomePasteboard, built with new because the
// inherited constructor is private.
std::shared_ptr<GnomePasteboard> GnomePasteboard::open() {
    return std::shared_ptr<GnomePasteboard>(new GnomePasteboard(GnomeClipboardSession::open()));
}

} // namespace zelto
