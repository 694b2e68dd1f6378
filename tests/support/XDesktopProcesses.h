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

// Whether the window manager takes windows in: openbox announces itself before its start is
// over and drops a map request that comes in meanwhile, so a probe window is mapped (again, if
// need be) until the manager has given it a WM_STATE.
inline bool managesWindows(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool managed = false;
    if (!xcb_connection_has_error(c)) {
        const char name[] = "WM_STATE";
        auto* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_window_t probe = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        for (int attempt = 0; attempt < 20 && atom && !managed; ++attempt) {
            xcb_map_window(c, probe);
            managed = eventually(
                [&] {
                    auto* reply = xcb_get_property_reply(
                        c, xcb_get_property(c, 0, probe, atom->atom, atom->atom, 0, 2), nullptr);
                    const bool has = reply && xcb_get_property_value_length(reply) > 0;
                    std::free(reply);
                    return has;
                },
                std::chrono::milliseconds(250));
        }
        xcb_destroy_window(c, probe);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::free(atom);
    }
    xcb_disconnect(c);
    return managed;
}

// Whether a window manager has announced itself on the display's root.
inline bool windowManagerAnnounced(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool found = false;
    if (!xcb_connection_has_error(c)) {
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        auto* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (atom && atom->atom != XCB_ATOM_NONE) {
            auto* reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            found = reply && xcb_get_property_value_length(reply) == 4;
            std::free(reply);
        }
        std::free(atom);
    }
    xcb_disconnect(c);
    return found;
}

class OpenboxProcess {
public:
    explicit OpenboxProcess(const std::string& display) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_ = spawnWith({"openbox", "--sm-disable"}, environmentFor(display), &actions);
        posix_spawn_file_actions_destroy(&actions);
        ready_ = pid_ > 0 && eventually([&] { return windowManagerAnnounced(display); }) &&
                 managesWindows(display);
    }
    ~OpenboxProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    OpenboxProcess(const OpenboxProcess&) = delete;
    OpenboxProcess& operator=(const OpenboxProcess&) = delete;

    bool ready() const { return ready_; }
    bool running() const {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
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
    // `program`: the path of zelto-x-app. Throws std::runtime_error when it does not start.
    XTestAppProcess(const std::string& program, const std::string& display,
                    const std::string& appClass, const std::string& title,
                    const std::vector<AppWindowLayout>& windows) {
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
        std::istringstream ready(readLine());
        std::string word;
        ready >> word;
        for (std::uint32_t id; ready >> id;)
            windows_.push_back(id);
        if (pid_ <= 0 || word != "ready" || windows_.size() != windows.size()) {
            stop();
            throw std::runtime_error("zelto-x-app did not start");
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

    // The next line it printed, or "" when none comes within 10 s.
    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
