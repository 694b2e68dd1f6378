#pragma once
// Fitting a streamed window to the client's screen, as stateless operations over the window
// manager (WindowControl): which of an application's windows is meant, which screen a window is
// on, where a window of a given aspect and scale goes, and which window is an application's main
// one. The stream session owns every piece of state; these only read and place.
//
// Rectangles are global display points, origin at the top left of the primary display.
//
// Threads: the caller's (the stream session's queue); every call that takes a WindowControl asks
// the window manager at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/WindowControl.h"
#include "kit/base/Rect.h"

namespace zelto::WindowFitter {

// A window whose frame differs from the wanted one by less than this many points in all (the sum
// of the four differences) is taken to be the same window.
inline constexpr double kFrameMatchTolerance = 8;
// Windows narrower or lower than this are no application's main window.
inline constexpr double kMinMainWidth = 100;
inline constexpr double kMinMainHeight = 60;
// A fitted window is never made narrower than this.
inline constexpr double kMinFittedWidth = 320;

// Bounds of one window from the window list; nullopt when it is gone.
std::optional<Rect> windowFrame(WindowControl& windows, std::uint32_t windowID);

// The application's window that is meant: the one whose frame matches `targetFrame` within
// kFrameMatchTolerance (the closest, the earlier on a tie), else the first titled `title`, else
// the focused window when it bears that title (or, with an empty title, whenever there is one),
// else the main window, the only window, the focused window or the first one. The window number
// itself is not consulted: the frame and the title are what identify it.
std::optional<std::uint32_t> findWindow(WindowControl& windows, std::int32_t pid,
                                        const std::string& title,
                                        const std::optional<Rect>& targetFrame);

// The first screen whose frame holds the rectangle's centre, else the main screen (the first one
// when none is marked main); nullopt without screens.
std::optional<ScreenArea> screenContaining(const std::vector<ScreenArea>& screens,
                                           const Rect& rect);

// Where a window of `aspect` (width ÷ height) goes inside `visible`: the widest such window that
// fits, times `scale` (taken within 0.2...1.0), at least kMinFittedWidth wide, centred on the
// current frame's centre and pushed inside the visible area. Exact doubles, no rounding.
Rect fittedFrame(const Rect& visible, const Rect& current, double aspect, double scale);

// True when every coordinate is finite and the frame can be expressed in the window system's
// 16-bit positions and sizes: positions within −32768...32767, sizes within 1...32767.
bool isPlaceable(const Rect& frame);

// Places the window at fittedFrame() on the screen that holds it and returns that frame, also when
// the window manager refused the request (logged). nullopt without a screen, or when the frame
// cannot be placed (isPlaceable), in which case nothing is asked of the window manager.
std::optional<Rect> fit(WindowControl& windows, std::uint32_t windowID, const Rect& currentFrame,
                        double aspect, double scale);

struct MainWindow {
    std::uint32_t windowID = 0;
    std::string title;
    friend bool operator==(const MainWindow&, const MainWindow&) = default;
};

// The application's main candidate window among the ordinary (layer 0) windows of the process of
// at least kMinMainWidth × kMinMainHeight: an on-screen one before an off-screen one, then the
// larger area, the earlier in the list on equal area.
std::optional<MainWindow> frontWindow(WindowControl& windows, std::int32_t pid);

} // namespace zelto::WindowFitter
