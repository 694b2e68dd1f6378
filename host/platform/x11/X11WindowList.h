#pragma once
// The top-level windows of an X server, front to back, with what the content provider and the
// window control report of each: frame in root coordinates, title, owning application (WM_CLASS
// class, X-Resource pid), layer and whether it is on screen. Both read windows through
// `describe`, so a window's frame, layer and owner mean the same in the content lists, the window
// list and the captures.
//
// A window's frame is its own area (inside any border, without the window manager's decorations)
// in root coordinates: exactly the pixels a window capture delivers.
//
// Threads: the caller's; every call makes X round trips on the given connection (requests for
// many windows are sent together, then answered together).
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/ScreenContent.h"
#include "host/platform/x11/X11Connection.h"

namespace zelto {

// The WM_STATE value of a window that is minimised (iconified).
inline constexpr std::uint32_t kIconicState = 3;

// What the window list reads of one client window.
struct X11ClientWindow {
    xcb_window_t window = 0;
    Rect frame;
    // No more than a list shows: its first kReadableTitleBytes and a few bytes besides.
    std::optional<std::string> title;
    std::string appClass; // WM_CLASS class; "" when it has none
    std::int32_t pid = 0; // 0 when unknown
    // A normal or dialog window that the window manager manages: layer 0.
    bool ordinary = false;
    bool desktop = false; // the desktop background (_NET_WM_WINDOW_TYPE_DESKTOP)
    bool skipTaskbar = false;
    bool viewable = false; // mapped, and every ancestor mapped
    bool hidden = false;   // _NET_WM_STATE_HIDDEN
    bool iconic = false;   // WM_STATE IconicState
    // Viewable, not hidden, and at least partly inside the root window.
    bool onScreen = false;

    int layer() const { return ordinary ? 0 : 1; }
    bool minimized() const { return hidden || iconic; }
};

struct X11WindowList {
    // Front to back. Each distinct owning application appears once in `applications`.
    static void read(X11Connection& x, std::vector<ContentWindow>& windows,
                     std::vector<ContentApplication>& applications);
    // Client windows, bottom to top: the window manager's stacking list, else the root's
    // children that are not override-redirect.
    static std::vector<xcb_window_t> clients(X11Connection& x);
    // The given windows described, in the same order; windows that no longer exist are left out.
    static std::vector<X11ClientWindow> describe(X11Connection& x,
                                                 const std::vector<xcb_window_t>& windows);
    // Every client window described, front to back.
    static std::vector<X11ClientWindow> frontToBack(X11Connection& x);
    // A window's frame in root coordinates; nullopt when it no longer exists.
    static std::optional<Rect> frame(X11Connection& x, xcb_window_t window);
    // WM_CLASS class of a window ("" when it has none).
    static std::string windowClass(X11Connection& x, xcb_window_t window);
    // The process that created the window (X-Resource, else _NET_WM_PID); 0 when unknown.
    static std::int32_t windowPID(X11Connection& x, xcb_window_t window);
};

} // namespace zelto
