/*
 * Holds a window list, screens, per-process focused and main window maps and the frontmost process
 * behind one mutex; the WindowControl overrides read and change this state, and the setters below
 * let the test arrange it. A frame request from the code under test passes the acceptFrames_ gate
 * and the optional adjust hook before it is stored, while moveWindow writes a frame directly and
 * records nothing. Windows are found by a linear scan on id, so with duplicate ids the first one
 * added is the one read and changed.
 */
#pragma once
// A WindowControl for logic tests: a window list the test sets up, a window manager that applies
// every frame request at once (or adjusts it through a test hook, as a real one may), screens,
// focus, main windows and the frontmost process. Calls that change something are recorded:
// "setFrame:<id>:<x>,<y>,<w>,<h>", "setMinimized:<id>:<0|1>", "activate:<pid>".
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/WindowControl.h"
#include "tests/support/CallRecorder.h"

namespace zelto::test {

// The single record of a window; listWindows and applicationWindows each derive their own view of
// it.
struct FakeWindow {
    std::uint32_t id = 0;
    std::int32_t pid = 0;
    Rect frame;
    std::string title;
    std::int32_t layer = 0;
    bool onScreen = true;
    bool minimized = false;
    // False: the application's own view cannot read its frame.
    bool frameReadable = true;
};

class FakeWindowControl final : public WindowControl {
public:
    std::optional<Rect> windowFrame(std::uint32_t windowID) override {
        std::lock_guard lock(mutex_);
        if (const auto* w = find(windowID))
            return w->frame;
        return std::nullopt;
    }
    std::vector<ListedWindow> listWindows() override {
        std::lock_guard lock(mutex_);
        std::vector<ListedWindow> out;
        for (const auto& w : windows_)
            out.push_back(
                ListedWindow{w.id, w.pid, w.layer, w.frame, w.title, w.onScreen && !w.minimized});
        return out;
    }
    std::vector<ApplicationWindow> applicationWindows(std::int32_t pid) override {
        std::lock_guard lock(mutex_);
        std::vector<ApplicationWindow> out;
        for (const auto& w : windows_)
            if (w.pid == pid)
                out.push_back(ApplicationWindow{
                    w.id, w.title.empty() ? std::nullopt : std::optional(w.title),
                    w.frameReadable ? std::optional(w.frame) : std::nullopt, w.minimized});
        return out;
    }
    std::optional<std::uint32_t> focusedWindow(std::int32_t pid) override {
        std::lock_guard lock(mutex_);
        // A pid never set and a pid set to nullopt both give nullopt.
        return lookup(focused_, pid);
    }
    std::optional<std::uint32_t> mainWindow(std::int32_t pid) override {
        std::lock_guard lock(mutex_);
        return lookup(main_, pid);
    }
    bool setWindowFrame(std::uint32_t windowID, const Rect& frame) override {
        // Recorded before the lookup, so a request for an unknown window or one made while frames
        // are refused still appears, always with the requested frame rather than the adjusted one.
        calls.record("setFrame:" + std::to_string(windowID) + ":" + describe(frame));
        std::lock_guard lock(mutex_);
        auto* w = find(windowID);
        if (!w || !acceptFrames_)
            return false;
        // The stored frame is the hook's result, so windowFrame may differ from the request: a
        // hook rounding width down to a multiple of 10 stores 0,0,100,50 for a request of
        // 0,0,105,50.
        w->frame = adjust_ ? adjust_(frame) : frame;
        return true;
    }
    bool setMinimized(std::uint32_t windowID, bool minimized) override {
        calls.record("setMinimized:" + std::to_string(windowID) + ":" + (minimized ? "1" : "0"));
        std::lock_guard lock(mutex_);
        auto* w = find(windowID);
        if (!w)
            return false;
        // Unlike setWindowFrame, acceptFrames_ has no effect here.
        w->minimized = minimized;
        return true;
    }
    std::vector<ScreenArea> screens() override {
        std::lock_guard lock(mutex_);
        return screens_;
    }
    std::optional<std::int32_t> frontmostPID() override {
        std::lock_guard lock(mutex_);
        return frontmost_;
    }
    void activate(std::int32_t pid) override {
        calls.record("activate:" + std::to_string(pid));
        std::lock_guard lock(mutex_);
        // Always takes effect, even for a pid that owns no window.
        frontmost_ = pid;
    }

    // --- set up by the test ---
    void addWindow(FakeWindow window) {
        std::lock_guard lock(mutex_);
        // No check for a duplicate id is made here.
        windows_.push_back(std::move(window));
    }
    void removeWindow(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        // Removes every window with that id; the focused and main maps are left alone, so
        // focusedWindow may still return the removed id.
        std::erase_if(windows_, [&](const FakeWindow& w) { return w.id == id; });
    }
    // The user (or another program) moves or resizes a window.
    void moveWindow(std::uint32_t id, const Rect& frame) {
        std::lock_guard lock(mutex_);
        // An unknown id is ignored.
        if (auto* w = find(id))
            w->frame = frame;
    }
    // Returns a copy, so the test can read it after the lock is released.
    std::optional<FakeWindow> window(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        for (const auto& w : windows_)
            if (w.id == id)
                return w;
        return std::nullopt;
    }
    void setScreens(std::vector<ScreenArea> screens) {
        std::lock_guard lock(mutex_);
        screens_ = std::move(screens);
    }
    void setFocused(std::int32_t pid, std::optional<std::uint32_t> id) {
        std::lock_guard lock(mutex_);
        focused_[pid] = id;
    }
    void setMain(std::int32_t pid, std::optional<std::uint32_t> id) {
        std::lock_guard lock(mutex_);
        main_[pid] = id;
    }
    void setFrontmost(std::optional<std::int32_t> pid) {
        std::lock_guard lock(mutex_);
        frontmost_ = pid;
    }
    // False: every frame request fails and changes nothing.
    void setAcceptFrames(bool accept) {
        std::lock_guard lock(mutex_);
        acceptFrames_ = accept;
    }
    // The window manager's own say over a requested frame (size increments, minimum sizes).
    void setAdjust(std::function<Rect(const Rect&)> adjust) {
        std::lock_guard lock(mutex_);
        adjust_ = std::move(adjust);
    }

    static std::string describe(const Rect& r) {
        auto n = [](double v) {
            char text[64];
            // %g drops trailing zeros, printing 10.0 as "10" and 10.5 as "10.5", but keeps six
            // significant digits, so 1234567 prints as "1.23457e+06".
            std::snprintf(text, sizeof text, "%g", v);
            return std::string(text);
        };
        return n(r.x) + "," + n(r.y) + "," + n(r.width) + "," + n(r.height);
    }

    CallRecorder calls;

private:
    // The pointer points into windows_ and is valid only while mutex_ is held and until windows_
    // next changes.
    FakeWindow* find(std::uint32_t id) {
        for (auto& w : windows_)
            if (w.id == id)
                return &w;
        return nullptr;
    }
    static std::optional<std::uint32_t>
    lookup(const std::map<std::int32_t, std::optional<std::uint32_t>>& map, std::int32_t pid) {
        auto it = map.find(pid);
        return it == map.end() ? std::nullopt : it->second;
    }

    mutable std::mutex mutex_;
    std::vector<FakeWindow> windows_;
    std::vector<ScreenArea> screens_;
    std::map<std::int32_t, std::optional<std::uint32_t>> focused_;
    std::map<std::int32_t, std::optional<std::uint32_t>> main_;
    std::optional<std::int32_t> frontmost_;
    // True by default, so frame requests for known windows succeed until the test says otherwise.
    bool acceptFrames_ = true;
    std::function<Rect(const Rect&)> adjust_;
};

} // namespace zelto::test
