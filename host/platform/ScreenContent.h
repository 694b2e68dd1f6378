#pragma once
// What there is on the screen to stream and to list, and the captures of it: the displays, the
// top-level windows and the applications that own them, application icons, and a capture stream
// of one display. The stream sessions and the host-state provider see the desktop only through
// this interface; the X11 backend lives in host/platform/linux, fakes in tests/support.
//
// Coordinates are global display points with the origin at the top left of the primary display,
// y downwards. On X11 one point is one pixel (scale 1.0).
//
// Threads: `requestContent` and `requestIconPNG` return at once and call their completion once, on
// the provider's own thread; callers hop to their own queue. `knownDisplays` is a published
// snapshot and never waits. `openDisplayCapture` may be called from any queue; the stream it
// returns belongs to the caller's queue (the same holds for window and application captures).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/platform/CaptureStream.h"
#include "kit/base/Bytes.h"
#include "kit/base/Rect.h"

namespace zelto {

struct ContentDisplay {
    std::uint32_t id = 0;
    std::string name;
    // Global points; with scale 1.0 also the size in pixels.
    Rect bounds;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    // Pixels per point of `bounds` (what capture sizes are worked out with).
    double scale = 1.0;
    bool isMain = false;
    // The scale the desktop draws its interface at (2.0 on a HiDPI desktop), which clients are
    // told; on X11 it does not change `bounds`, which stay in pixels.
    double desktopScale = 1.0;
};

// A running application as the desktop knows it: an identifier that is the same everywhere a
// client names the application (host state, stream targets, launches).
struct ContentApplication {
    std::string bundleID;
    std::string applicationName;
    std::int32_t processID = 0;
    // Ordinary applications the user works with (a taskbar entry); helpers, panels and
    // menu-bar-only programs are not regular.
    bool isRegular = true;
    friend bool operator==(const ContentApplication&, const ContentApplication&) = default;
};

// The longest window title a list shows, in bytes of its JSON text (escapes included): longer
// ones are cut to it where the list is built (HostStateBuilder). A backend that reads titles by
// size need read no more than this and one byte besides (which tells a longer title).
inline constexpr std::size_t kReadableTitleBytes = 512;

struct ContentWindow {
    std::uint32_t windowID = 0;
    // 0 for ordinary application windows; docks, desktops, menus and the like lie above or below.
    std::int32_t windowLayer = 0;
    Rect frame;
    std::optional<std::string> title;
    std::optional<ContentApplication> owningApplication;
    bool isOnScreen = false;
};

// Windows come front to back.
struct ShareableContent {
    std::vector<ContentDisplay> displays;
    std::vector<ContentWindow> windows;
    std::vector<ContentApplication> applications;
};

// Either content or the reason there is none (`error` may be empty: no reason given).
struct ContentResult {
    std::optional<ShareableContent> content;
    std::string error;
};

class ScreenContent {
public:
    using ContentCompletion = std::function<void(ContentResult)>;
    using IconCompletion = std::function<void(std::optional<Bytes> png)>;

    virtual ~ScreenContent() = default;

    // The displays, windows (also off-screen ones) and applications as they are now.
    virtual void requestContent(ContentCompletion completion) = 0;
    // The displays of the last successful look (empty before it or without a display server).
    virtual std::vector<ContentDisplay> knownDisplays() = 0;
    // The application's icon drawn into a square of `pixels` pixels, as PNG; nullopt when it has
    // none or it cannot be drawn.
    virtual void requestIconPNG(const ContentApplication& application, int pixels,
                                IconCompletion completion) = 0;
    // Opens a capture of one display; throws CaptureError (description in what()) when the
    // display is unknown or cannot be captured.
    virtual std::unique_ptr<CaptureStream> openDisplayCapture(std::uint32_t displayID,
                                                              const CaptureOptions& options) = 0;
    // Opens a capture of one top-level window by number: its own pixels even where other
    // windows cover it, following the window when it moves or is resized. Throws CaptureError
    // when the window is unknown or cannot be captured; a window destroyed while captured ends
    // the stream with CaptureError from nextFrame.
    virtual std::unique_ptr<CaptureStream> openWindowCapture(std::uint32_t windowID,
                                                             const CaptureOptions& options) {
        (void)windowID;
        (void)options;
        throw CaptureError("window capture is not available");
    }
    // Opens a capture of the applications with these process ids: their on-screen ordinary
    // windows composited in stacking order, the picture being exactly the union of their frames
    // on every frame (so it can change size). Throws CaptureError when none can be captured.
    virtual std::unique_ptr<CaptureStream>
    openApplicationCapture(const std::vector<std::int32_t>& pids, const CaptureOptions& options) {
        (void)pids;
        (void)options;
        throw CaptureError("application capture is not available");
    }
};

} // namespace zelto
