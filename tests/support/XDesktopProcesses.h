#pragma once
// Processes that make an X display look like a desktop for window tests: a private openbox
// window manager, and zelto-x-app (tests/tools/XTestApp.cpp), an application of its own process
// with windows of given colours. Both are stopped by pid when they go out of scope. Tests only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "tests/support/Eventually.h"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelto::test {

// The environment with DISPLAY replaced.
inline std::vector<std::string> environmentFor(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0)
            env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    return env;
}

inline pid_t spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       posix_spawn_file_actions_t* actions) {
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0)
        return -1;
    return pid;
}

// How long a window manager may take to start and take a window in on a loaded machine; a
// passing test never waits it out.
inline constexpr std::chrono::seconds kWindowManagerPatience{60};

// Whether the window manager has set the window's WM_STATE to NormalState (1).
inline bool hasNormalState(xcb_connection_t* c, xcb_window_t window, xcb_atom_t wmState) {
    auto* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, wmState, wmState, 0, 2), nullptr);
    const bool normal = reply && xcb_get_property_value_length(reply) >= 4 &&
                        *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) == 1;
    std::free(reply);
    return normal;
}

// A small window for learning when the window manager takes windows in. Its property changes
// are selected at creation, so the WM_STATE the manager sets arrives as an event, and the wait
// blocks on the connection instead of polling.
class ProbeWindow {
public:
    ProbeWindow(xcb_connection_t* c, xcb_atom_t wmState) : c_(c), wmState_(wmState) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        window_ = xcb_generate_id(c);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 16, 16, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        xcb_map_window(c, window_);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~ProbeWindow() {
        xcb_destroy_window(c_, window_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ProbeWindow(const ProbeWindow&) = delete;
    ProbeWindow& operator=(const ProbeWindow&) = delete;

    // Whether the manager took the window in before `deadline`; false at once when `alive`
    // says the manager has gone.
    bool awaitManaged(std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& alive) {
        for (;;) {
            if (hasNormalState(c_, window_, wmState_))
                return true;
            if (xcb_connection_has_error(c_) || !alive())
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // Wakes on the next event; the bound only notices a manager that died meanwhile.
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_))
                std::free(event);
        }
    }

private:
    xcb_connection_t* c_;
    xcb_atom_t wmState_;
    xcb_window_t window_ = 0;
};

class OpenboxProcess {
public:
    // Returns once openbox manages windows (ready()) or could not be brought to. openbox
    // announces itself (_NET_SUPPORTING_WM_CHECK) before its start is over and may drop a map
    // request that comes in meanwhile. A window already mapped when it starts is one it takes in
    // while starting, so its WM_STATE marks the start as over; a second window mapped after that
    // shows map requests are honoured.
    explicit OpenboxProcess(const std::string& display) {
        // The connection that made the probes stays open as long as openbox runs. Closed, the
        // server would give its identifiers to the next client: openbox, catching up late with
        // a probe's destruction, then sized and moved that client's first window as if it were
        // the probe (a 16x16 application window on a loaded machine).
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_))
            return;
        const char name[] = "WM_STATE";
        auto* atom =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
        if (atom) {
            const auto deadline = std::chrono::steady_clock::now() + kWindowManagerPatience;
            const auto alive = [this] { return running(); };
            ProbeWindow before(c_, atom->atom);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_ = spawnWith({"openbox", "--sm-disable"}, environmentFor(display), &actions);
            posix_spawn_file_actions_destroy(&actions);
            if (pid_ > 0 && before.awaitManaged(deadline, alive)) {
                ProbeWindow after(c_, atom->atom);
                ready_ = after.awaitManaged(deadline, alive);
            }
            std::free(atom);
        }
    }
    ~OpenboxProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (c_)
            xcb_disconnect(c_);
    }
    OpenboxProcess(const OpenboxProcess&) = delete;
    OpenboxProcess& operator=(const OpenboxProcess&) = delete;

    bool ready() const { return ready_; }
    bool running() const {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    xcb_connection_t* c_ = nullptr;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// One window of zelto-x-app: WxH+X+Y and its colour.
struct AppWindowLayout {
    int width, height, x, y;
    std::uint32_t rgb;
};

class XTestAppProcess {
public:
    // `program`: the path of zelto-x-app. With `managed`, returns once the window manager has
    // taken in every window (the application reports it). Throws std::runtime_error when it does
    // not start.
    XTestAppProcess(const std::string& program, const std::string& display,
                    const std::string& appClass, const std::string& title,
                    const std::vector<AppWindowLayout>& windows, bool managed = false) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> argv{program, "--class", appClass, "--title", title};
        for (const auto& w : windows) {
            char layout[96];
            std::snprintf(layout, sizeof layout, "%dx%d+%d+%d:%06x", w.width, w.height, w.x, w.y,
                          w.rgb);
            argv.push_back("--window");
            argv.push_back(layout);
        }
        if (managed)
            argv.push_back("--managed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        pid_ = spawnWith(argv, environmentFor(display), &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        std::istringstream ready(readLine(kWindowManagerPatience));
        std::string word;
        ready >> word;
        for (std::uint32_t id; ready >> id;)
            windows_.push_back(id);
        if (pid_ <= 0 || word != "ready" || windows_.size() != windows.size()) {
            stop();
            throw std::runtime_error("zelto-x-app did not start");
        }
        if (managed && readLine(kWindowManagerPatience) != "managed") {
            stop();
            throw std::runtime_error("the window manager did not take zelto-x-app's windows in");
        }
    }
    ~XTestAppProcess() { stop(); }
    XTestAppProcess(const XTestAppProcess&) = delete;
    XTestAppProcess& operator=(const XTestAppProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::vector<std::uint32_t>& windows() const { return windows_; }
    std::uint32_t window() const { return windows_.front(); }

    // Closes its input: the application closes its windows and exits; waits for that.
    void stop() {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
        if (out_ >= 0)
            close(out_);
        out_ = -1;
        if (pid_ > 0 && waitpid(pid_, nullptr, 0) < 0)
            kill(pid_, SIGKILL);
        pid_ = -1;
    }

    // The next line it printed, or "" when none comes within `patience`.
    std::string readLine(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[1024];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<std::uint32_t> windows_;
};

} // namespace zelto::test
