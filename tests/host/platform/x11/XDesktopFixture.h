#pragma once
// Test fixtures: a private 1280x800 X server, with openbox or without a window manager, and
// applications of their own processes (zelto-x-app) on it. Tests only.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/platform/x11/X11ScreenContent.h"
#include "host/platform/x11/X11WindowControl.h"
#include "tests/support/XDesktopProcesses.h"
#include "tests/support/XTestWindow.h"

namespace zelto::test {

// A private 1280x800 X server, with openbox when `managed`, and applications of their own
// processes on it.
class Desktop : public ::testing::Test {
protected:
    void start(bool managed) {
        server_ = std::make_unique<PrivateXServer>(1280, 800);
        if (!server_->ready())
            GTEST_SKIP() << "no Xvfb could be started";
        display_ = server_->display();
        if (managed) {
            wm_ = std::make_unique<OpenboxProcess>(display_);
            if (!wm_->ready())
                GTEST_SKIP() << "openbox could not be started";
        }
        control_ = X11WindowControl::forDisplay(display_);
    }
    void TearDown() override {
        control_.reset();
        apps_.clear();
        wm_.reset();
        server_.reset();
    }
    XTestAppProcess& app(const std::string& appClass, const std::string& title,
                         const std::vector<AppWindowLayout>& windows) {
        // Under a window manager, taken in and placed before the test looks.
        apps_.push_back(std::make_unique<XTestAppProcess>(ZELTO_X_APP, display_, appClass, title,
                                                          windows, wm_ != nullptr));
        auto& made = *apps_.back();
        // Mapped and listed before the test looks.
        EXPECT_TRUE(eventually([&] {
            for (auto id : made.windows()) {
                bool listed = false;
                for (const auto& w : control_->listWindows())
                    listed = listed || (w.windowID == id && w.isOnScreen);
                if (!listed)
                    return false;
            }
            return true;
        })) << describeList()
            << (wm_ && !wm_->running() ? "openbox has died" : "");
        return made;
    }
    std::string describeList() {
        std::string text;
        for (const auto& w : control_->listWindows())
            text += std::to_string(w.windowID) + " pid " + std::to_string(w.ownerPID) + " \"" +
                    w.title + "\" " + std::to_string(w.bounds.x) + "," +
                    std::to_string(w.bounds.y) + " " + std::to_string(w.bounds.width) + "x" +
                    std::to_string(w.bounds.height) + (w.isOnScreen ? " shown" : " hidden") +
                    " layer " + std::to_string(w.layer) + "\n";
        return text;
    }
    std::optional<ApplicationWindow> appWindow(std::int32_t pid, std::uint32_t id) {
        for (auto& w : control_->applicationWindows(pid))
            if (w.windowID == id)
                return w;
        return std::nullopt;
    }
    bool frameBecomes(std::uint32_t id, const Rect& wanted) {
        return eventually([&] { return control_->windowFrame(id) == wanted; });
    }
    std::optional<Rect> contentFrame(std::uint32_t id) {
        X11ScreenContent content(display_);
        for (const auto& w : content.readContent().windows)
            if (w.windowID == id)
                return w.frame;
        return std::nullopt;
    }

    std::unique_ptr<PrivateXServer> server_;
    std::unique_ptr<OpenboxProcess> wm_;
    std::string display_;
    std::shared_ptr<X11WindowControl> control_;
    std::vector<std::unique_ptr<XTestAppProcess>> apps_;
};

class ManagedDesktop : public Desktop {
protected:
    void SetUp() override { start(true); }
};

class BareDesktop : public Desktop {
protected:
    void SetUp() override { start(false); }
};

// Both: with openbox (true) and without a window manager (false).
class AnyDesktop : public Desktop, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { start(GetParam()); }
};

} // namespace zelto::test
