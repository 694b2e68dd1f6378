#pragma once
// Stand-ins for platform facilities a host may lack: a window manager to speak to, a main thread
// to hand work to, and a desktop to launch applications on. Each answers the way the real facility
// does when it is missing and invents nothing.
//
// Threads: every call from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/base/MainExecutor.h"
#include "host/platform/AppLauncher.h"
#include "host/platform/WindowControl.h"

namespace zelto {

// The window manager of a host that has none to speak to: no windows, no screens.
class StandInWindowControl final : public WindowControl {
public:
    std::optional<Rect> windowFrame(std::uint32_t) override { return std::nullopt; }
    std::vector<ListedWindow> listWindows() override { return {}; }
    std::vector<ApplicationWindow> applicationWindows(std::int32_t) override { return {}; }
    std::optional<std::uint32_t> focusedWindow(std::int32_t) override { return std::nullopt; }
    std::optional<std::uint32_t> mainWindow(std::int32_t) override { return std::nullopt; }
    bool setWindowFrame(std::uint32_t, const Rect&) override { return false; }
    bool setMinimized(std::uint32_t, bool) override { return false; }
    std::vector<ScreenArea> screens() override { return {}; }
    std::optional<std::int32_t> frontmostPID() override { return std::nullopt; }
    void activate(std::int32_t) override {}
};

// Without a main thread to hand it to, work runs where it is posted, on the caller's thread.
class StandInMainExecutor final : public MainExecutor {
public:
    void post(std::function<void()> work) override { work(); }
    bool isMainThread() const override { return true; }
};

// Launches nothing; for hosts without a desktop.
class StandInAppLauncher final : public AppLauncher {
public:
    void launch(const std::string&) override {}
};

} // namespace zelto
