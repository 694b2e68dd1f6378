#pragma once
// The desktop of an X server as ScreenContent: displays from RandR monitors (the primary monitor
// is the main display; one point is one pixel), top-level windows from the window manager's
// stacking list (or the root's children when no window manager runs), each window's owner process
// from X-Resource, titles from _NET_WM_NAME or WM_NAME, and applications named by the class part
// of WM_CLASS. That class is the application identifier everywhere: in the host state, in stream
// targets and in launch requests.
//
// One provider serves the stream sessions and the host state (and the window, input and clipboard
// services that reuse `connection()`). Without an X server it keeps answering: content requests
// fail with the reason, display lists are empty, captures cannot be opened. A lost server is
// connected to again on the next request.
//
// Threads: requests run on the provider's queue ("zelto.x11"); completions are called there.
// `connection()` and the `open...Capture` calls may be called from any thread.
#include <memory>
#include <string>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/platform/ScreenContent.h"
#include "host/platform/x11/X11Connection.h"

namespace zelto {

class X11ScreenContent final : public ScreenContent,
                               public std::enable_shared_from_this<X11ScreenContent> {
public:
    // `display` nullptr: $DISPLAY. Connects lazily; never fails.
    explicit X11ScreenContent(std::string display = {});

    void requestContent(ContentCompletion completion) override;
    std::vector<ContentDisplay> knownDisplays() override;
    void requestIconPNG(const ContentApplication& application, int pixels,
                        IconCompletion completion) override;
    std::unique_ptr<CaptureStream> openDisplayCapture(std::uint32_t displayID,
                                                      const CaptureOptions& options) override;
    std::unique_ptr<CaptureStream> openWindowCapture(std::uint32_t windowID,
                                                     const CaptureOptions& options) override;
    std::unique_ptr<CaptureStream> openApplicationCapture(const std::vector<std::int32_t>& pids,
                                                          const CaptureOptions& options) override;

    // The shared query connection (opened on first use); throws X11Error without a server.
    std::shared_ptr<X11Connection> connection();
    // The X display name this provider talks to ("" for $DISPLAY).
    const std::string& displayName() const { return display_; }

    // The content as it is now, on the caller's thread; throws X11Error.
    ShareableContent readContent();
    // The displays of a server as they are now (RandR monitors, else the whole root), one main.
    static std::vector<ContentDisplay> readDisplays(X11Connection& x);

private:
    const std::string display_;
    SerialQueue queue_;

    Mutex mutex_;
    std::shared_ptr<X11Connection> connection_ ZELTO_GUARDED_BY(mutex_);
    std::vector<ContentDisplay> knownDisplays_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
