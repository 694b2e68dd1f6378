#pragma once
// The desktop of a GNOME Wayland session as ScreenContent: displays from the compositor's
// DisplayConfig service (read afresh on every request, so a change of monitors reaches the host
// state with its next look), display captures through its remote-desktop and screen-cast
// services. The compositor lists no windows to other programs, so windows, applications, icons
// and their captures are Xwayland's, through the X11 provider (none when Xwayland is not there).
//
// Threads: requests run on the provider's queue ("zelto.gnome"); completions are called there.
// `knownDisplays` and the `open...Capture` calls from any thread.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/platform/ScreenContent.h"
#include "host/platform/gnome/MutterDisplays.h"
#include "host/platform/linux/X11ScreenContent.h"

namespace zelto {

class GnomeScreenContent final : public ScreenContent,
                                 public std::enable_shared_from_this<GnomeScreenContent> {
public:
    // `xwayland` serves windows and applications (it keeps answering without a server).
    explicit GnomeScreenContent(std::shared_ptr<X11ScreenContent> xwayland);
    ~GnomeScreenContent() override;

    void requestContent(ContentCompletion completion) override;
    std::vector<ContentDisplay> knownDisplays() override;
    void requestIconPNG(const ContentApplication& application, int pixels,
                        IconCompletion completion) override;
    std::unique_ptr<CaptureStream> openDisplayCapture(std::uint32_t displayID,
                                                      const CaptureOptions& options) override;
    std::unique_ptr<CaptureStream> openWindowCapture(std::uint32_t windowID,
                                                     const CaptureOptions& options) override;
    std::unique_ptr<CaptureStream> openApplicationCapture(const std::vector<std::int32_t>& pids,
                                                          const CaptureOptions& options) override;

    // The compositor's displays as they are now, on the caller's thread; throws MutterError.
    static std::vector<GnomeDisplay> readDisplays();

private:
    ShareableContent readContent();

    const std::shared_ptr<X11ScreenContent> xwayland_;
    SerialQueue queue_;
    std::mutex mutex_;
    std::vector<ContentDisplay> knownDisplays_; // guarded by mutex_
};

} // namespace zelto
