#pragma once
// The desktop of a GNOME Wayland session as ScreenContent: displays from the compositor's
// DisplayConfig service (read afresh on every request, so a change of monitors reaches the host
// state with its next look), display captures through its remote-desktop and screen-cast
// services. The compositor lists no windows to other programs, so windows, applications, icons
// and their captures are Xwayland's, through the X11 provider (none when Xwayland is not there).
//
// Threads: requests run on the provider's queue ("zelto.gnome"); completions are called there.
// `knownDisplays` and the `open...Capture` calls from any thread.
#include <memory>
#include <string>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/platform/gnome/MutterDisplays.h"
#include "host/platform/wayland/WaylandScreenContent.h"

namespace zelto {

class GnomeScreenContent final : public WaylandScreenContent {
public:
    // `xwayland` serves windows and applications (it keeps answering without a server).
    explicit GnomeScreenContent(std::shared_ptr<X11ScreenContent> xwayland);
    ~GnomeScreenContent() override;

    std::unique_ptr<CaptureStream> openDisplayCapture(std::uint32_t displayID,
                                                      const CaptureOptions& options) override;

    // The compositor's displays as they are now, on the caller's thread; throws MutterError.
    static std::vector<ConnectorDisplay> readDisplays();

private:
    ShareableContent readContent() override;
    SerialQueue& queue() override { return queue_; }

    SerialQueue queue_;
};

} // namespace zelto
