#pragma once
// A desktop family of Wayland sessions: it knows its own sessions by their facts. The host asks
// the families in a fixed order (host/app/DesktopChoice); the first that recognises the session
// serves it.
//
// Threads: `recognise` is asked once, on the main thread, while the desktop is chosen; what the
// family then opens says its own threads.
#include <memory>
#include <optional>
#include <string>

#include "host/platform/Desktop.h"
#include "host/platform/wayland/SessionFacts.h"

namespace zelto {

class WaylandDesktop : public Desktop {
public:
    // When this family serves the Wayland session `facts` describe: one sentence for the log,
    // which facility is served by what and why ("desktop: ..."); nullopt otherwise.
    virtual std::optional<std::string> recognise(const SessionFacts& facts) const = 0;

protected:
    // The compositor's own clipboard through data control where it offers that (kwin, wlroots
    // compositors), else Xwayland's. Throws PasteboardError when neither opens.
    static std::shared_ptr<Pasteboard> openDataControlOrXwayland();
};

} // namespace zelto
