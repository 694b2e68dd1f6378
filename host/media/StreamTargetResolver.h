#pragma once
// What a screen stream shows, found anew each time its session reads the desktop's content: a
// display by number, the whole screen (the main display: the one marked main, else the first),
// one window, or one application (its main window, else the union of its windows, captured on
// the main display). It gives how to capture the target, the area it shows (in points) and its
// pixels per point (those of the display holding the area's centre, else the main display's).
//
// Resolving a window or an application also readies it for the stream: a window is un-minimised,
// its application brought forward (on the main thread) and the window fitted to the client's
// screen; an application is brought forward and its main window fitted and followed by the fit.
// What the resolver found stays for the rest of the stream: the processes an application stream
// captures, what the content-rectangle tracker follows, and the process raised before input.
//
// Threads: every call is made on the session's queue (the fit's own); activation is posted to the
// main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/base/MainExecutor.h"
#include "host/base/TimerSource.h"
#include "host/media/ContentRectTracker.h"
#include "host/media/MediaError.h"
#include "host/media/RaiseForInput.h"
#include "host/media/WindowFit.h"
#include "host/platform/CaptureStream.h"
#include "host/platform/ScreenContent.h"
#include "host/platform/WindowControl.h"
#include "kit/models/Streams.h"

namespace zelto {

class StreamTargetResolver {
public:
    // What a target resolved to: how to capture it and the area it shows.
    struct CapturePlan {
        enum class Kind { display, window, application } kind = Kind::display;
        std::uint32_t id = 0; // display or window number
        Rect contentRect;
        double scale = 1.0;

        friend bool operator==(const CapturePlan&, const CapturePlan&) = default;
    };

    // `fit` is the session's, and outlives the resolver.
    StreamTargetResolver(StreamTarget target, std::shared_ptr<WindowControl> windows,
                         std::shared_ptr<MainExecutor> mainThread,
                         std::shared_ptr<TimerSource> timers, WindowFit& fit);

    StreamTargetResolver(const StreamTargetResolver&) = delete;
    StreamTargetResolver& operator=(const StreamTargetResolver&) = delete;

    // A window or an application: the stream is fitted, tracked and raised.
    static bool isWindowLike(const StreamTarget& target);

    // Finds the target in `content` and readies it; throws StreamTargetError when it is not there.
    CapturePlan resolve(const ShareableContent& content);
    // Opens the capture of a resolved target; throws CaptureError.
    std::unique_ptr<CaptureStream> openCapture(ScreenContent& content, const CapturePlan& plan,
                                               const CaptureOptions& options) const;
    // What the rectangle tracker follows once capture runs: a window stream its window; an
    // application stream its main window (the one fitted or followed), else the union of its
    // windows. Nothing for a display.
    std::optional<ContentRectTracker::Target> trackingTarget() const;
    // Brings a window or an application stream's process forward before input (at most once a
    // second); a display stream raises nothing.
    void raiseForInput();

private:
    CapturePlan resolveWindow(const ShareableContent& content, std::uint32_t windowID);
    CapturePlan resolveApplication(const ShareableContent& content, const std::string& bundleID);

    const StreamTarget target_;
    const std::shared_ptr<WindowControl> windows_;
    const std::shared_ptr<MainExecutor> mainThread_;
    WindowFit& fit_;
    std::vector<std::int32_t> appPIDs_;
    RaiseForInput raiser_;
};

} // namespace zelto
