#include "host/platform/wlroots/WlrootsScreenContent.h"

#include <algorithm>
#include <utility>

#include "host/base/Log.h"
#include "host/platform/wlroots/ScreencopyCapture.h"

namespace zelto {
namespace {

std::vector<SwayWindow> readWindows() {
    try {
        return SwayIpc().windows();
    } catch (const SwayIpcError&) {
        return {};
    }
}

Rect intersection(const Rect& a, const Rect& b) {
    const double x0 = std::max(a.x, b.x);
    const double y0 = std::max(a.y, b.y);
    const double x1 = std::min(a.x + a.width, b.x + b.width);
    const double y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0)
        return Rect{x0, y0, 0, 0};
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

} // namespace

ShareableContent swayContent(const std::vector<SwayOutput>& outputs,
                             const std::vector<SwayWindow>& windows) {
    ShareableContent content;
    for (const auto& o : outputs)
        content.displays.push_back(o.display);
    for (const auto& w : windows) {
        ContentWindow info;
        info.windowID = static_cast<std::uint32_t>(w.conID);
        info.frame = w.rect;
        if (!w.title.empty())
            info.title = w.title;
        info.isOnScreen = w.visible;
        if (!w.appID.empty())
            info.owningApplication = windowApplication(content.applications, w.appID, w.pid);
        content.windows.push_back(std::move(info));
    }
    return content;
}

// sway lists every window, Xwayland's too, and names no icons (the client shows its own
// placeholder).
WlrootsScreenContent::WlrootsScreenContent()
    : WaylandScreenContent(nullptr), queue_("zelto.wlroots") {}

WlrootsScreenContent::~WlrootsScreenContent() = default;

ShareableContent WlrootsScreenContent::readContent() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    SwayIpc ipc;
    auto content = swayContent(ipc.outputs(), ipc.windows());
    publishDisplays(content.displays);
    return content;
}

std::unique_ptr<CaptureStream>
WlrootsScreenContent::openDisplayCapture(std::uint32_t displayID, const CaptureOptions& options) {
    std::vector<SwayOutput> outputs;
    try {
        outputs = SwayIpc().outputs();
    } catch (const SwayIpcError& e) {
        throw CaptureError(e.what());
    }
    for (const auto& o : outputs)
        if (o.display.id == displayID) {
            ScreencopyCapture::Area area{
                o.connector, o.display.bounds,
                Rect{0, 0, o.display.bounds.width, o.display.bounds.height}, true};
            return std::make_unique<ScreencopyCapture>([area] { return area; }, options);
        }
    throw CaptureError("display " + std::to_string(displayID) + " not found");
}

std::unique_ptr<CaptureStream>
WlrootsScreenContent::openWindowCapture(std::uint32_t windowID, const CaptureOptions& options) {
    // Where the window is now: its rectangle on the output it is on, clipped to that output.
    auto locate = [windowID]() -> std::optional<ScreencopyCapture::Area> {
        try {
            SwayIpc ipc;
            const auto windows = ipc.windows();
            const auto w = std::find_if(windows.begin(), windows.end(), [&](const SwayWindow& s) {
                return s.conID == static_cast<std::int64_t>(windowID);
            });
            if (w == windows.end())
                return std::nullopt;
            for (const auto& o : ipc.outputs()) {
                if (o.connector != w->output)
                    continue;
                const Rect global = intersection(w->rect, o.display.bounds);
                if (global.width <= 0 || global.height <= 0)
                    return std::nullopt;
                return ScreencopyCapture::Area{o.connector, global,
                                               Rect{global.x - o.display.bounds.x,
                                                    global.y - o.display.bounds.y, global.width,
                                                    global.height},
                                               false};
            }
        } catch (const SwayIpcError&) {
        }
        return std::nullopt;
    };
    if (!locate())
        throw CaptureError("window " + std::to_string(windowID) + " not found");
    return std::make_unique<ScreencopyCapture>(std::move(locate), options);
}

std::optional<SwayWindow> swayApplicationWindow(const std::vector<SwayWindow>& windows,
                                                std::string_view appID) {
    if (appID.empty())
        return std::nullopt;
    const auto found = std::find_if(windows.begin(), windows.end(),
                                    [&](const SwayWindow& w) { return w.appID == appID; });
    return found == windows.end() ? std::nullopt : std::optional<SwayWindow>(*found);
}

std::optional<Rect> SwayWindowControl::windowFrame(std::uint32_t windowID) {
    for (const auto& w : readWindows())
        if (w.conID == static_cast<std::int64_t>(windowID))
            return w.rect;
    return std::nullopt;
}

std::vector<ListedWindow> SwayWindowControl::listWindows() {
    std::vector<ListedWindow> listed;
    for (const auto& w : readWindows())
        listed.push_back(ListedWindow{static_cast<std::uint32_t>(w.conID), w.pid, 0, w.rect,
                                      w.title, w.visible});
    return listed;
}

std::vector<ApplicationWindow> SwayWindowControl::applicationWindows(std::int32_t pid) {
    std::vector<ApplicationWindow> found;
    for (const auto& w : readWindows())
        if (w.pid == pid)
            found.push_back(ApplicationWindow{static_cast<std::uint32_t>(w.conID),
                                              w.title.empty() ? std::nullopt
                                                              : std::optional<std::string>(w.title),
                                              w.rect, false});
    return found;
}

std::optional<std::uint32_t> SwayWindowControl::focusedWindow(std::int32_t pid) {
    for (const auto& w : readWindows())
        if (w.pid == pid && w.focused)
            return static_cast<std::uint32_t>(w.conID);
    return std::nullopt;
}

std::optional<std::uint32_t> SwayWindowControl::mainWindow(std::int32_t pid) {
    // Front to back: the first of the process's windows is its most recent one sway shows.
    for (const auto& w : readWindows())
        if (w.pid == pid)
            return static_cast<std::uint32_t>(w.conID);
    return std::nullopt;
}

bool SwayWindowControl::setWindowFrame(std::uint32_t, const Rect&) {
    return false;
}

bool SwayWindowControl::setMinimized(std::uint32_t, bool) {
    return false;
}

std::vector<ScreenArea> SwayWindowControl::screens() {
    std::vector<ScreenArea> areas;
    try {
        for (const auto& o : SwayIpc().outputs())
            areas.push_back(ScreenArea{o.display.bounds, o.display.bounds, o.display.isMain});
    } catch (const SwayIpcError&) {
    }
    return areas;
}

std::optional<std::int32_t> SwayWindowControl::frontmostPID() {
    for (const auto& w : readWindows())
        if (w.focused)
            return w.pid;
    return std::nullopt;
}

void SwayWindowControl::activate(std::int32_t pid) {
    if (auto window = mainWindow(pid)) {
        try {
            SwayIpc().command(swayConSelector(*window) + " focus");
        } catch (const SwayIpcError&) {
        }
    }
}

bool SwayAppActivation::bringForward(const std::string& appID) {
    try {
        SwayIpc ipc;
        const auto window = swayApplicationWindow(ipc.windows(), appID);
        return window && ipc.command(swayConSelector(window->conID) + " focus");
    } catch (const SwayIpcError& e) {
        Log::app.trace(std::string("sway did not bring the application forward: ") + e.what());
        return false;
    }
}

} // namespace zelto
