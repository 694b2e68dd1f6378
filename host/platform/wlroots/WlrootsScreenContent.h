#pragma once
// The desktop of a wlroots compositor (sway) as ScreenContent and WindowControl: displays from
// sway's outputs and windows from its tree (read afresh on every request over a new IPC
// connection, so changes reach the next look), display captures through screencopy and window
// captures as the window's rectangle of its output, following the window.
//
// Without sway's IPC (another wlroots compositor) the displays are not listed and there are no
// windows; captures need the IPC to know where an output or a window is.
//
// Threads: requests run on the provider's queue ("zelto.wlroots"); completions are called there.
// `knownDisplays`, the `open...Capture` calls and every WindowControl call from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/AppActivation.h"
#include "host/platform/WindowControl.h"
#include "host/platform/wayland/WaylandScreenContent.h"
#include "host/platform/wlroots/SwayIpc.h"

namespace zelto {

// The content sway's answers describe: its displays, its windows front to back and their
// applications (one per app_id and process, in the order their first window appears).
ShareableContent swayContent(const std::vector<SwayOutput>& outputs,
                             const std::vector<SwayWindow>& windows);

// The window of the application `appID` names (its Wayland app_id or X11 class) that was in front
// last: the first of `windows` (front to back, as parseSwayTree orders them) that carries it.
std::optional<SwayWindow> swayApplicationWindow(const std::vector<SwayWindow>& windows,
                                                std::string_view appID);

class WlrootsScreenContent final : public WaylandScreenContent {
public:
    WlrootsScreenContent();
    ~WlrootsScreenContent() override;

    std::unique_ptr<CaptureStream> openDisplayCapture(std::uint32_t displayID,
                                                      const CaptureOptions& options) override;
    std::unique_ptr<CaptureStream> openWindowCapture(std::uint32_t windowID,
                                                     const CaptureOptions& options) override;

private:
    ShareableContent readContent() override;
    SerialQueue& queue() override { return queue_; }

    SerialQueue queue_;
};

// sway's window manager through its IPC: windows by container id, raising by focus. Placing and
// minimising windows are not asked of a tiling compositor (they report false).
class SwayWindowControl final : public WindowControl {
public:
    std::optional<Rect> windowFrame(std::uint32_t windowID) override;
    std::vector<ListedWindow> listWindows() override;
    std::vector<ApplicationWindow> applicationWindows(std::int32_t pid) override;
    std::optional<std::uint32_t> focusedWindow(std::int32_t pid) override;
    std::optional<std::uint32_t> mainWindow(std::int32_t pid) override;
    bool setWindowFrame(std::uint32_t windowID, const Rect& frame) override;
    bool setMinimized(std::uint32_t windowID, bool minimized) override;
    std::vector<ScreenArea> screens() override;
    std::optional<std::int32_t> frontmostPID() override;
    void activate(std::int32_t pid) override;
};

// A running application brought forward through sway's IPC: its window that was in front last is
// given the focus by its container ("[con_id=N] focus", which also shows its workspace), Wayland-
// native and Xwayland windows alike. sway's IPC needs no activation token for a program started
// anew.
class SwayAppActivation final : public AppActivation {
public:
    bool bringForward(const std::string& appID) override;
    std::string activationToken(const std::string&) override { return {}; }
};

} // namespace zelto
