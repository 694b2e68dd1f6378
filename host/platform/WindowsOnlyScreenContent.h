#pragma once
// Another provider's windows and applications without its displays: for a Wayland desktop whose
// compositor the host cannot use, where Xwayland's X server sees only the X11 applications, never
// the whole screen. The host state lists no displays, so display streams find none; a display
// capture opened anyway fails with `reason`. Windows, applications, icons and their captures are
// the wrapped provider's.
//
// Threads: as the wrapped provider.
#include <memory>
#include <string>

#include "host/platform/ScreenContent.h"

namespace zelto {

class WindowsOnlyScreenContent final : public ScreenContent {
public:
    WindowsOnlyScreenContent(std::shared_ptr<ScreenContent> windows, std::string reason);

    void requestContent(ContentCompletion completion) override;
    std::vector<ContentDisplay> knownDisplays() override { return {}; }
    void requestIconPNG(const ContentApplication& application, int pixels,
                        IconCompletion completion) override;
    std::unique_ptr<CaptureStream> openDisplayCapture(std::uint32_t displayID,
                                                      const CaptureOptions& options) override;
    std::unique_ptr<CaptureStream> openWindowCapture(std::uint32_t windowID,
                                                     const CaptureOptions& options) override;
    std::unique_ptr<CaptureStream> openApplicationCapture(const std::vector<std::int32_t>& pids,
                                                          const CaptureOptions& options) override;

private:
    const std::shared_ptr<ScreenContent> windows_;
    const std::string reason_;
};

} // namespace zelto
