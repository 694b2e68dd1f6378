#pragma once
// The top-level windows of an X server, front to back, with what the content provider reports of
// each: frame in root coordinates, title, owning application (WM_CLASS class, X-Resource pid),
// layer and whether it is on screen. Also the windows of one application, for its icon.
//
// Threads: the caller's; every call makes X round trips on the given connection.
#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "host/platform/ScreenContent.h"
#include "host/platform/linux/X11Connection.h"

namespace zelto {

struct X11WindowList {
    // Front to back. Each distinct owning application appears once in `applications`.
    static void read(X11Connection& x, std::vector<ContentWindow>& windows,
                     std::vector<ContentApplication>& applications);
    // Client windows, bottom to top: the window manager's stacking list, else the root's
    // children that are not override-redirect.
    static std::vector<xcb_window_t> clients(X11Connection& x);
    // WM_CLASS class of a window ("" when it has none).
    static std::string windowClass(X11Connection& x, xcb_window_t window);
    // The process that created the window (X-Resource, else _NET_WM_PID); 0 when unknown.
    static std::int32_t windowPID(X11Connection& x, xcb_window_t window);
};

} // namespace zelto
