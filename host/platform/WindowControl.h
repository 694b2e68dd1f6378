#pragma once
// The window manager as the stream sessions need it to fit a streamed window to the client's
// screen and to bring the streamed application forward before input: the window list (frames
// of top-level windows by number), one application's windows (focused, main, titles, minimised
// state), placing a window, the screens with the area windows may use, and activation.
//
// On X11 a "window number" is the top-level client window's XID and a process id comes from the
// X-Resource extension; the backend speaks EWMH/ICCCM to the window manager and falls back to
// plain requests where no window manager runs. Fakes for logic tests live in tests/support.
//
// Coordinates are global display points with the origin at the top left of the primary display,
// y downwards (the same as ScreenContent's).
//
// Threads: every call may be made from any queue and answers from the server at once (no
// completion); a call on a vanished window or process returns nothing / false, it never throws.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/Rect.h"

namespace zelto {

// One entry of the window list.
struct ListedWindow {
    std::uint32_t windowID = 0;
    std::int32_t ownerPID = 0; // 0 when unknown
    // 0 for ordinary application windows; docks, desktops, menus and the like lie above or below.
    std::int32_t layer = 0;
    Rect bounds;
    std::string title; // empty when it has none
    bool isOnScreen = false;
};

// One window of an application as the window manager lets us drive it.
struct ApplicationWindow {
    std::uint32_t windowID = 0;
    std::optional<std::string> title;
    std::optional<Rect> frame; // absent when it cannot be read
    bool minimized = false;
};

// One monitor: its whole frame and the part windows may use (without panels and docks).
struct ScreenArea {
    Rect frame;
    Rect visibleFrame;
    bool isMain = false;
};

class WindowControl {
public:
    virtual ~WindowControl() = default;

    // --- The window list ---
    // Bounds of one window by number; nullopt when it no longer exists.
    virtual std::optional<Rect> windowFrame(std::uint32_t windowID) = 0;
    // Every top-level window without desktop elements, on screen or not, front to back.
    virtual std::vector<ListedWindow> listWindows() = 0;

    // --- One application's windows ---
    // The windows of the process, in the window manager's order; empty when it has none.
    virtual std::vector<ApplicationWindow> applicationWindows(std::int32_t pid) = 0;
    // The window of the process that has the input focus, when one has it.
    virtual std::optional<std::uint32_t> focusedWindow(std::int32_t pid) = 0;
    // The process's main window (the one most recently active), when it can be told.
    virtual std::optional<std::uint32_t> mainWindow(std::int32_t pid) = 0;
    // Moves and resizes the window so that its frame becomes `frame`; false when the request
    // could not be made (the window manager may still adjust the outcome).
    virtual bool setWindowFrame(std::uint32_t windowID, const Rect& frame) = 0;
    // Minimises or restores the window; false when the request could not be made.
    virtual bool setMinimized(std::uint32_t windowID, bool minimized) = 0;

    // --- Screens and activation ---
    // The monitors, the main one marked; empty without a display.
    virtual std::vector<ScreenArea> screens() = 0;
    // The process whose window is active now, when known.
    virtual std::optional<std::int32_t> frontmostPID() = 0;
    // Brings the process's most recent window to the front and gives it the focus.
    virtual void activate(std::int32_t pid) = 0;
};

} // namespace zelto
