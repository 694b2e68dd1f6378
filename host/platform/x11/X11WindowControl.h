#pragma once
// The window manager of an X server as WindowControl: the window list from the window manager's
// stacking list (the root's children without one), frames as X11WindowList reads them (so they
// agree with the content lists and the window captures), owners from X-Resource, titles from
// _NET_WM_NAME or WM_NAME, the screens from RandR monitors with their usable part from
// _NET_WORKAREA, and the active window from _NET_ACTIVE_WINDOW.
//
// Placing, minimising and activating speak EWMH/ICCCM to the window manager when one runs
// (_NET_SUPPORTING_WM_CHECK names a live window): _NET_MOVERESIZE_WINDOW with static gravity, so
// the position is that of the window's own area; WM_CHANGE_STATE to iconify; _NET_ACTIVE_WINDOW
// to restore and activate, all as a pager (source 2), which window managers do not refuse as
// focus stealing. Without a window manager the host does the job itself: ConfigureWindow,
// unmapping with WM_STATE Iconic, mapping, raising and SetInputFocus.
//
// Geometry from outside is checked before it is turned into X's 16-bit positions and sizes:
// non-finite values, sizes below 1 and values outside X's range are refused.
//
// Threads: any; calls are independent X requests on a connection from `connect` (xcb connections
// are thread-safe). A call on a vanished window or process, or without an X server, returns
// nothing or false; none throws.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/platform/WindowControl.h"
#include "host/platform/x11/X11Connection.h"

namespace zelto {

// A frame as X's requests carry it.
struct XWindowGeometry {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const XWindowGeometry&, const XWindowGeometry&) = default;
};

// `frame` rounded to whole pixels, or nullopt when it is not a frame X can take: a coordinate that
// is not finite, a position outside −32768...32767, a size outside 1...32767. Pure.
std::optional<XWindowGeometry> xWindowGeometry(const Rect& frame);

class X11WindowControl final : public WindowControl {
public:
    // Gives the connection to use (throws X11Error without a server); called for every request,
    // so a provider that reconnects after a lost server is followed.
    using Connect = std::function<std::shared_ptr<X11Connection>()>;
    explicit X11WindowControl(Connect connect);
    // With a connection of its own to `display` ("" for $DISPLAY), opened on first use and again
    // after the server went away.
    static std::shared_ptr<X11WindowControl> forDisplay(std::string display);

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

    // Activates the running application whose windows carry the class `appClass` (the
    // application identifier of the content lists); false when none has an ordinary window.
    bool activateApplication(const std::string& appClass);

private:
    // The connection, or nullptr without a server.
    std::shared_ptr<X11Connection> connection();

    Connect connect_;
};

} // namespace zelto
