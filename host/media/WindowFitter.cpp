/*
 * Answers window-placement questions for a streamed application, asking WindowControl afresh on
 * each call and keeping no state of its own. findWindow narrows the process's windows by frame
 * closeness, then by title, then by focus and other fallbacks. fit chains screenContaining,
 * fittedFrame and isPlaceable, and only then asks the window manager to move the window.
 * frontWindow ranks the system-wide window list instead.
 */
#include "host/media/WindowFitter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/base/Log.h"
#include "kit/base/TextHelpers.h"

namespace zelto::WindowFitter {

namespace {

// Right and bottom edges are excluded, so a centre on the edge shared by two side-by-side screens
// counts only for the screen that starts there.
bool holds(const Rect& r, double x, double y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

std::optional<std::string> titleOf(const std::vector<ApplicationWindow>& list,
                                   std::uint32_t windowID) {
    for (const auto& w : list)
        if (w.windowID == windowID)
            return w.title;
    return std::nullopt;
}

bool sameTitle(const std::optional<std::string>& title, const std::string& wanted) {
    return title && canonicallyEqual(*title, wanted);
}

} // namespace

std::optional<Rect> windowFrame(WindowControl& windows, std::uint32_t windowID) {
    return windows.windowFrame(windowID);
}

std::optional<std::uint32_t> findWindow(WindowControl& windows, std::int32_t pid,
                                        const std::string& title,
                                        const std::optional<Rect>& targetFrame) {
    const auto list = windows.applicationWindows(pid);

    if (targetFrame && !list.empty()) {
        const ApplicationWindow* best = nullptr;
        // Starting at infinity lets the first framed window become best; the strict comparison
        // keeps the earlier window on a tie.
        double bestScore = std::numeric_limits<double>::infinity();
        for (const auto& w : list) {
            if (!w.frame)
                continue;
            // Sum of absolute differences: target (0,0,800,600) against a window at (3,2,800,603)
            // scores 3+2+0+3 = 8, which is not below kFrameMatchTolerance, so that window is
            // rejected.
            const double score = std::abs(w.frame->x - targetFrame->x) +
                                 std::abs(w.frame->y - targetFrame->y) +
                                 std::abs(w.frame->width - targetFrame->width) +
                                 std::abs(w.frame->height - targetFrame->height);
            if (score < bestScore) {
                bestScore = score;
                best = &w;
            }
        }
        if (best && bestScore < kFrameMatchTolerance)
            return best->windowID;
    }

    const auto focused = windows.focusedWindow(pid);
    if (!title.empty()) {
        for (const auto& w : list)
            if (sameTitle(w.title, title))
                return w.windowID;
        // titleOf yields nullopt for a focused window that is not in `list`, so such a window
        // cannot match.
        if (focused && sameTitle(titleOf(list, *focused), title))
            return focused;
    } else if (focused) {
        return focused;
    }

    if (auto main = windows.mainWindow(pid))
        return main;
    if (list.size() == 1)
        return list.front().windowID;
    if (focused)
        return focused;
    if (!list.empty())
        return list.front().windowID;
    return std::nullopt;
}

std::optional<ScreenArea> screenContaining(const std::vector<ScreenArea>& screens,
                                           const Rect& rect) {
    // Centre of the rectangle: (100,100,400,300) gives (300,250).
    const double midX = rect.x + rect.width / 2;
    const double midY = rect.y + rect.height / 2;
    for (const auto& s : screens)
        if (holds(s.frame, midX, midY))
            return s;
    for (const auto& s : screens)
        if (s.isMain)
            return s;
    if (!screens.empty())
        return screens.front();
    return std::nullopt;
}

Rect fittedFrame(const Rect& visible, const Rect& current, double aspect, double scale) {
    // Widest width whose height still fits: a visible area 1920×1055 with aspect 16/9 allows
    // 1875.6, bound by the height; scale 0.5 then gives 937.8.
    const double maxWidth = std::min(aspect * visible.height, visible.width);
    const double width = std::max(maxWidth * std::min(std::max(scale, 0.2), 1.0), kMinFittedWidth);
    // Height follows from width, so the aspect stays exact: 937.8 / (16/9) = 527.5. An aspect of 0
    // gives infinite height, which isPlaceable rejects.
    const double height = width / aspect;
    const double midX = current.x + current.width / 2;
    const double midY = current.y + current.height / 2;
    // Centred on the current centre, then clamped: with visible x from 0, midX 1800 and width
    // 937.8 would end past 1920, so x becomes 1920 − 937.8 = 982.2.
    const double x =
        std::min(std::max(visible.x, midX - width / 2), visible.x + visible.width - width);
    const double y =
        std::min(std::max(visible.y, midY - height / 2), visible.y + visible.height - height);
    return Rect{x, y, width, height};
}

bool isPlaceable(const Rect& frame) {
    constexpr double kMinPosition = std::numeric_limits<std::int16_t>::min();
    constexpr double kMaxPosition = std::numeric_limits<std::int16_t>::max();
    // X sizes are unsigned 16-bit, but a window must also end inside the signed range.
    constexpr double kMaxSize = std::numeric_limits<std::int16_t>::max();
    const auto position = [&](double v) {
        return std::isfinite(v) && v >= kMinPosition && v <= kMaxPosition;
    };
    // isfinite rejects NaN and infinities; negative sizes, as from a negative aspect, fail the
    // lower bound.
    const auto size = [&](double v) { return std::isfinite(v) && v >= 1 && v <= kMaxSize; };
    return position(frame.x) && position(frame.y) && size(frame.width) && size(frame.height);
}

std::optional<Rect> fit(WindowControl& windows, std::uint32_t windowID, const Rect& currentFrame,
                        double aspect, double scale) {
    const auto screen = screenContaining(windows.screens(), currentFrame);
    if (!screen)
        return std::nullopt;
    const Rect target = fittedFrame(screen->visibleFrame, currentFrame, aspect, scale);
    if (!isPlaceable(target))
        return std::nullopt;
    if (!windows.setWindowFrame(windowID, target))
        Log::stream.v("fit frame request failed for window " + std::to_string(windowID));
    return target;
}

std::optional<MainWindow> frontWindow(WindowControl& windows, std::int32_t pid) {
    const ListedWindow* best = nullptr;
    // The global list filtered by owner is used, not applicationWindows, so layer, on-screen state
    // and bounds are available.
    const auto list = windows.listWindows();
    for (const auto& w : list) {
        if (w.ownerPID != pid || w.layer != 0 || w.windowID == 0)
            continue;
        if (!(w.bounds.width >= kMinMainWidth && w.bounds.height >= kMinMainHeight))
            continue;
        if (!best) {
            best = &w;
            continue;
        }
        // Visibility outranks area: an on-screen window replaces an off-screen best whatever its
        // size, and never the reverse.
        if (w.isOnScreen != best->isOnScreen) {
            if (w.isOnScreen)
                best = &w;
            continue;
        }
        // Strict > keeps the earlier window on equal area, e.g. 800×600 against 600×800.
        if (w.bounds.width * w.bounds.height > best->bounds.width * best->bounds.height)
            best = &w;
    }
    if (!best)
        return std::nullopt;
    return MainWindow{best->windowID, best->title};
}

} // namespace zelto::WindowFitter
