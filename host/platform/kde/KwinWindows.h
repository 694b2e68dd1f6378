#pragma once
// kwin's windows through scripts of ours run inside it (KwinScript): the list with class, process,
// caption, frame and state, front to back, and raising one by making it the active window. What
// the scripts report is parsed apart from running them, so the parsing is tested with fixtures.
//
// kwin names a window by an id of its own ("{uuid}"); the host's window number is that id's
// stable hash, the same in every run.
//
// Threads: any thread (each call runs a script of its own); the parsers are pure.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/AppActivation.h"
#include "host/platform/ScreenContent.h"
#include "host/platform/WindowControl.h"
#include "host/platform/kde/KwinWayland.h"

namespace zelto {

// One ordinary window (a normal window or a dialog) as kwin describes it.
struct KwinWindow {
    std::string internalID;    // "{uuid}": what kwin's screen casts name a window by
    std::string resourceClass; // the Wayland app_id, or the X11 class of an Xwayland window
    std::int32_t pid = 0;
    std::string caption;
    Rect frame; // global points, the decoration included
    bool active = false;
    bool minimized = false;
    friend bool operator==(const KwinWindow&, const KwinWindow&) = default;
};

// The windows of a list script's report, front to back (the topmost of kwin's stacking order
// first). Throws KwinError on a report that is not a window list.
std::vector<KwinWindow> parseKwinWindows(const std::string& report);
// Whether an activation script found its window. Throws KwinError as parseKwinWindows does.
bool parseKwinActivation(const std::string& report);
// The host's number for the window kwin calls `internalID` (never 0).
std::uint32_t kwinWindowID(std::string_view internalID);
// The content the windows make: each window with its application, one per class and process (two
// instances of a program are two running applications), in the order their first window appears.
ShareableContent kwinContent(std::vector<ContentDisplay> displays,
                             const std::vector<KwinWindow>& windows);

// The window of the application `appID` names (its Wayland app_id or X11 class, kwin's
// resourceClass) that was in front last: the first of `windows` (front to back) that carries it.
std::optional<KwinWindow> kwinApplicationWindow(const std::vector<KwinWindow>& windows,
                                                std::string_view appID);

// kwin's windows as they are now; throws KwinError.
std::vector<KwinWindow> readKwinWindows();
// Makes the window (restored when minimised) the active one, which brings it to the front;
// false when kwin has no such window. Throws KwinError.
bool activateKwinWindow(const std::string& internalID);

// kwin's window manager through those scripts: windows by number, raising by activation. The
// screens are the displays the screen-content provider last saw. Placing and minimising windows
// report false.
class KwinWindowControl final : public WindowControl {
public:
    using Displays = std::function<std::vector<ContentDisplay>()>;
    explicit KwinWindowControl(Displays displays) : displays_(std::move(displays)) {}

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

private:
    const Displays displays_;
};

// A running application brought forward by a script run in kwin, which makes its window that was
// in front last the active one (restored when minimised): Wayland-native and Xwayland windows
// alike. kwin's scripting needs no activation token for a program started anew.
class KwinAppActivation final : public AppActivation {
public:
    bool bringForward(const std::string& appID) override;
    std::string activationToken(const std::string&) override { return {}; }
};

} // namespace zelto
