#pragma once
// What the Wayland desktops' ScreenContent providers share: a look at the desktop runs on the
// provider's queue and publishes the displays it found (which `knownDisplays` answers from), and
// where the compositor lists no windows of its own, Xwayland's windows, applications, icons and
// their captures through the X11 provider (none when Xwayland is not there).
//
// Threads: `requestContent` runs `readContent` on the provider's queue and calls the completion
// there; `knownDisplays` and the `open...Capture` calls from any thread. The queue belongs to the
// provider (its last member), so that it stops before anything its work uses goes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/platform/ScreenContent.h"
#include "host/platform/x11/X11ScreenContent.h"

namespace zelto {

// The running application of a window the compositor knows by `name` (app_id or class) and
// process `pid`, added to `applications` with the first such window. One per name and process:
// two running copies of one program are two applications, each owning its own windows (one per
// name would leave the second copy out of the list), and the applications keep the order of
// their first windows.
ContentApplication windowApplication(std::vector<ContentApplication>& applications,
                                     const std::string& name, std::int32_t pid);

class WaylandScreenContent : public ScreenContent,
                             public std::enable_shared_from_this<WaylandScreenContent> {
public:
    void requestContent(ContentCompletion completion) override;
    std::vector<ContentDisplay> knownDisplays() override;
    // Xwayland's icon of the application; none without Xwayland.
    void requestIconPNG(const ContentApplication& application, int pixels,
                        IconCompletion completion) override;
    // Xwayland's captures; unavailable without Xwayland.
    std::unique_ptr<CaptureStream> openWindowCapture(std::uint32_t windowID,
                                                     const CaptureOptions& options) override;
    std::unique_ptr<CaptureStream> openApplicationCapture(const std::vector<std::int32_t>& pids,
                                                          const CaptureOptions& options) override;

protected:
    // `xwayland` may be null: the compositor then serves windows itself, or there are none.
    explicit WaylandScreenContent(std::shared_ptr<X11ScreenContent> xwayland);

    // The desktop as it is now; throws with the reason. On the queue (each override asserts it).
    virtual ShareableContent readContent() = 0;
    virtual SerialQueue& queue() = 0;

    void publishDisplays(const std::vector<ContentDisplay>& displays);
    // Xwayland's windows and applications in place of `content`'s, where Xwayland runs; a
    // session without it simply has none to list.
    void addXwaylandWindows(ShareableContent& content);

    const std::shared_ptr<X11ScreenContent> xwayland_;

private:
    Mutex mutex_;
    std::vector<ContentDisplay> knownDisplays_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
