#pragma once
// What the host last brought forward for a client (a running application for launchApp, a
// streamed application's window before its input), kept so that it can be brought forward again.
// A Wayland compositor gives the keyboard to every new window it maps, and none of them lets a
// client ask otherwise (kwin 5.27 and sway ignore Qt's WA_ShowWithoutActivating); the panel that
// opens at start comes on screen a second or two after the host listens, so a phone may already
// have brought a window forward: the panel then hands the focus back through this record. A
// bring-forward is recorded only once the desktop has answered for it, which may be after the
// compositor raised the window and then activated the panel mapped right behind it: a hand-back
// asked for before anything is recorded waits for the next record.
//
// The recording wrappers stand between the desktop's AppActivation and WindowControl and the
// services that use them; only what succeeded is recorded.
//
// Threads: any thread records and asks at any time; bringing forward again runs on a queue of
// its own ("zelto.refocus", made when first needed).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/platform/AppActivation.h"
#include "host/platform/WindowControl.h"

namespace zelto {

class ClientActivations {
public:
    // An activation made for a client, as `again` makes it anew.
    void record(std::function<void()> again);
    // The panel opened at start took the focus: brings forward again, on the queue, what was
    // brought forward last, or, when nothing has been recorded yet, what is recorded next, once
    // it is.
    void handBack();

private:
    // On the queue, made when first needed.
    void bringForwardLastLocked() ZELTO_REQUIRES(mutex_);

    Mutex mutex_;
    std::function<void()> last_ ZELTO_GUARDED_BY(mutex_);
    // A hand-back was asked for before anything was recorded.
    bool handBackPending_ ZELTO_GUARDED_BY(mutex_) = false;
    std::unique_ptr<SerialQueue> queue_ ZELTO_GUARDED_BY(mutex_);
};

class RecordingAppActivation final : public AppActivation {
public:
    RecordingAppActivation(std::shared_ptr<AppActivation> inner,
                           std::shared_ptr<ClientActivations> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    bool bringForward(const std::string& appID) override;
    std::string activationToken(const std::string& appID) override {
        return inner_->activationToken(appID);
    }

private:
    const std::shared_ptr<AppActivation> inner_;
    const std::shared_ptr<ClientActivations> record_;
};

// Every call goes to the desktop's window control; an activation is also recorded.
class RecordingWindowControl final : public WindowControl {
public:
    RecordingWindowControl(std::shared_ptr<WindowControl> inner,
                           std::shared_ptr<ClientActivations> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}

    std::optional<Rect> windowFrame(std::uint32_t windowID) override {
        return inner_->windowFrame(windowID);
    }
    std::vector<ListedWindow> listWindows() override { return inner_->listWindows(); }
    std::vector<ApplicationWindow> applicationWindows(std::int32_t pid) override {
        return inner_->applicationWindows(pid);
    }
    std::optional<std::uint32_t> focusedWindow(std::int32_t pid) override {
        return inner_->focusedWindow(pid);
    }
    std::optional<std::uint32_t> mainWindow(std::int32_t pid) override {
        return inner_->mainWindow(pid);
    }
    bool setWindowFrame(std::uint32_t windowID, const Rect& frame) override {
        return inner_->setWindowFrame(windowID, frame);
    }
    bool setMinimized(std::uint32_t windowID, bool minimized) override {
        return inner_->setMinimized(windowID, minimized);
    }
    std::vector<ScreenArea> screens() override { return inner_->screens(); }
    std::optional<std::int32_t> frontmostPID() override { return inner_->frontmostPID(); }
    void activate(std::int32_t pid) override;

private:
    const std::shared_ptr<WindowControl> inner_;
    const std::shared_ptr<ClientActivations> record_;
};

} // namespace zelto
