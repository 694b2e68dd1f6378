#pragma once
// The desktop of a KDE Plasma (kwin) Wayland session as ScreenContent: displays from kwin's
// Wayland outputs (on one connection kept open, as kwin admits a granted program slowly; asked
// afresh on every request, so a change of outputs reaches the host state with its next look),
// display captures through kwin's screen-cast interface. Windows,
// applications, icons and their captures are Xwayland's, through the X11 provider (none when
// Xwayland is not there).
//
// Threads: requests run on the provider's queue ("zelto.kde"); completions are called there.
// `knownDisplays` and the `open...Capture` calls from any thread.
#include <memory>
#include <mutex>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/platform/ScreenContent.h"
#include "host/platform/linux/X11ScreenContent.h"

namespace zelto {

class KwinWayland;

class KdeScreenContent final : public ScreenContent,
                               public std::enable_shared_from_this<KdeScreenContent> {
public:
    explicit KdeScreenContent(std::shared_ptr<X11ScreenContent> xwayland);
    ~KdeScreenContent() override;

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

private:
    // kwin's displays as they are now; throws KwinError. On the queue.
    std::vector<ContentDisplay> readDisplays();
    ShareableContent readContent();

    const std::shared_ptr<X11ScreenContent> xwayland_;
    std::unique_ptr<KwinWayland> wayland_; // on the queue
    std::mutex mutex_;
    std::vector<ContentDisplay> knownDisplays_; // guarded by mutex_
    // Last, so that it stops (finishing the work it runs) before the rest goes.
    SerialQueue queue_;
};

} // namespace zelto
