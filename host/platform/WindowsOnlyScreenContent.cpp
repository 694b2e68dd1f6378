/*
 * Wraps another ScreenContent and hides its displays. The content result comes back with its
 * display list emptied, and a display capture throws CaptureError naming the display and
 * `reason_`. Icons, window captures and application captures go straight to the wrapped provider.
 */
#include "host/platform/WindowsOnlyScreenContent.h"

#include <utility>

namespace zelto {

WindowsOnlyScreenContent::WindowsOnlyScreenContent(std::shared_ptr<ScreenContent> windows,
                                                   std::string reason)
    : windows_(std::move(windows)), reason_(std::move(reason)) {}

void WindowsOnlyScreenContent::requestContent(ContentCompletion completion) {
    windows_->requestContent([completion = std::move(completion)](ContentResult result) {
        // A result with no content passes through untouched. Content keeps its windows and
        // applications and loses only its displays, so nothing built from it offers a display.
        if (result.content)
            result.content->displays.clear();
        completion(std::move(result));
    });
}

void WindowsOnlyScreenContent::requestIconPNG(const ContentApplication& application, int pixels,
                                              IconCompletion completion) {
    windows_->requestIconPNG(application, pixels, std::move(completion));
}

std::unique_ptr<CaptureStream> WindowsOnlyScreenContent::openDisplayCapture(std::uint32_t displayID,
                                                                            const CaptureOptions&) {
    // The message names the display before the stored reason. For example, display 2 gives
    // "display 2: " followed by `reason_`.
    throw CaptureError("display " + std::to_string(displayID) + ": " + reason_);
}

std::unique_ptr<CaptureStream>
WindowsOnlyScreenContent::openWindowCapture(std::uint32_t windowID, const CaptureOptions& options) {
    return windows_->openWindowCapture(windowID, options);
}

std::unique_ptr<CaptureStream>
WindowsOnlyScreenContent::openApplicationCapture(const std::vector<std::int32_t>& pids,
                                                 const CaptureOptions& options) {
    return windows_->openApplicationCapture(pids, options);
}

} // namespace zelto
