#pragma once
// The desktop of a KDE Plasma (kwin) Wayland session as ScreenContent: displays from kwin's
// Wayland outputs (on one connection kept open, as kwin admits a granted program slowly; asked
// afresh on every request, so a change of outputs reaches the host state with its next look),
// display and window captures through kwin's screen-cast interface. Windows (Xwayland's too) and
// their applications come from kwin through a script run in it; should kwin run no script, they
// are Xwayland's, through the X11 provider. Icons are Xwayland's (none for Wayland applications).
//
// Threads: requests run on the provider's queue ("zelto.kde"); completions are called there.
// `knownDisplays` and the `open...Capture` calls from any thread.
#include <memory>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/platform/wayland/WaylandScreenContent.h"

namespace zelto {

class KwinWayland;

class KdeScreenContent final : public WaylandScreenContent {
public:
    explicit KdeScreenContent(std::shared_ptr<X11ScreenContent> xwayland);
    ~KdeScreenContent() override;

    std::unique_ptr<CaptureStream> openDisplayCapture(std::uint32_t displayID,
                                                      const CaptureOptions& options) override;
    std::unique_ptr<CaptureStream> openWindowCapture(std::uint32_t windowID,
                                                     const CaptureOptions& options) override;

private:
    // kwin's displays as they are now; throws KwinError. On the queue.
    std::vector<ContentDisplay> readDisplays();
    ShareableContent readContent() override;
    SerialQueue& queue() override { return queue_; }

    std::unique_ptr<KwinWayland> wayland_; // on the queue
    bool windowsFailed_ = false;           // on the queue: said once until they come back
    // Last, so that it stops (finishing the work it runs) before the rest goes.
    SerialQueue queue_;
};

} // namespace zelto
