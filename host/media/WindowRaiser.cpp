/*
 * Brings an application forward: raise skips a process that is already frontmost or a pid below 1,
 * and restores minimised windows when a window is known. Then activate runs the request on the
 * main thread, either directly or by posting it.
 */
#include "host/media/WindowRaiser.h"

#include <memory>

#include "kit/base/TextHelpers.h"

namespace zelto::WindowRaiser {

void activate(const std::shared_ptr<WindowControl>& windows, MainExecutor& mainThread,
              std::int32_t pid) {
    if (mainThread.isMainThread()) {
        windows->activate(pid);
        return;
    }
    // The lambda copies the shared_ptr, so WindowControl stays alive until the posted task runs.
    mainThread.post([windows, pid] { windows->activate(pid); });
}

void unminimize(WindowControl& windows, std::int32_t pid, const std::string& title) {
    const auto list = windows.applicationWindows(pid);
    if (list.empty())
        return;
    const auto wanted = trimWhitespaceAndNewlines(title);
    if (!wanted.empty()) {
        for (const auto& w : list) {
            if (w.title && canonicallyEqual(trimWhitespaceAndNewlines(*w.title), wanted)) {
                windows.setMinimized(w.windowID, false);
                // Stops at the first title match, whether or not it was minimised, leaving other
                // minimised windows alone.
                return;
            }
        }
    }
    for (const auto& w : list)
        if (w.minimized)
            windows.setMinimized(w.windowID, false);
}

void raise(const std::shared_ptr<WindowControl>& windows, MainExecutor& mainThread,
           std::int32_t pid, std::optional<std::uint32_t> windowID, const std::string& title) {
    if (windows->frontmostPID() == pid)
        return;
    if (pid < 1)
        return;
    if (windowID)
        unminimize(*windows, pid, title);
    activate(windows, mainThread, pid);
}

} // namespace zelto::WindowRaiser
