#pragma once
// A real top-level X window made by a test on its own connection (WM_CLASS, _NET_WM_NAME and
// _NET_WM_ICON set as an application would), and small helpers to paint the root and move the
// pointer. Needs $DISPLAY.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zelto::test {

// An Xvfb of the test's own, so that what other tests do on the program's display (windows,
// pointer moves, screen savers) cannot show up as damage in a capture test. The server chooses a
// free display number itself (-displayfd) and reports it once it accepts connections, so two
// programs can never end up on one server. Stopped by pid. `arguments` go to the server too
// (`{"-extension", "MIT-SHM"}`: a server without shared memory).
class PrivateXServer {
public:
    explicit PrivateXServer(int width = 1280, int height = 720,
                            const std::vector<std::string>& arguments = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<const char*> argv = {"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                                         screen.c_str(), "-nolisten",  "tcp", "-noreset"};
        for (const auto& argument : arguments)
            argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()),
                         environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // The number arrives with a newline once the server is ready; end of file means it died.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[16];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (const auto end = number.find('\n'); end != std::string::npos) {
            std::string display(1, ':');
            display.append(number, 0, end);
            display_ = std::move(display);
        }
    }
    ~PrivateXServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool ready() const {
        if (pid_ <= 0 || display_.empty())
            return false;
        xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
        const bool ok = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        return ok;
    }
    const std::string& display() const { return display_; }

private:
    std::string display_;
    pid_t pid_ = -1;
};

class XSession {
public:
    explicit XSession(const std::string& display = {})
        : connection_(xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~XSession() { xcb_disconnect(connection_); }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool ok() const { return xcb_connection_has_error(connection_) == 0 && screen_; }
    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }

    // Waits until the server has handled everything sent so far.
    void sync() {
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : 0;
        std::free(reply);
        return value;
    }
    // Fills the root window's background with 0xRRGGBB.
    void paintRoot(std::uint32_t rgb) {
        xcb_change_window_attributes(connection_, root(), XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(connection_, 0, root(), 0, 0, 0, 0);
        sync();
    }
    void warpPointer(int x, int y) {
        xcb_warp_pointer(connection_, XCB_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x),
                         static_cast<std::int16_t>(y));
        sync();
    }

private:
    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
};

class XTestWindow {
public:
    XTestWindow(XSession& x, int left, int top, int width, int height, std::uint32_t rgb,
                const std::string& instance, const std::string& windowClass,
                const std::string& title, const std::vector<std::uint32_t>& icon = {})
        : x_(x), id_(xcb_generate_id(x.get())) {
        const std::uint32_t values[] = {rgb};
        xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, id_, x.root(),
                          static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL,
                          values);
        const std::string both = instance + '\0' + windowClass + '\0';
        xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                            8, static_cast<std::uint32_t>(both.size()), both.data());
        xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, id_, x.atom("_NET_WM_NAME"),
                            x.atom("UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()),
                            title.data());
        if (!icon.empty())
            xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, id_, x.atom("_NET_WM_ICON"),
                                XCB_ATOM_CARDINAL, 32, static_cast<std::uint32_t>(icon.size()),
                                icon.data());
        xcb_map_window(x.get(), id_);
        x.sync();
    }
    ~XTestWindow() {
        xcb_destroy_window(x_.get(), id_);
        x_.sync();
    }
    XTestWindow(const XTestWindow&) = delete;
    XTestWindow& operator=(const XTestWindow&) = delete;

    xcb_window_t id() const { return id_; }
    void move(int left, int top) {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(left),
                                        static_cast<std::uint32_t>(top)};
        xcb_configure_window(x_.get(), id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        x_.sync();
    }

private:
    XSession& x_;
    xcb_window_t id_;
};

// A _NET_WM_ICON value: one square image per size, all of one ARGB colour.
inline std::vector<std::uint32_t> netWmIcon(std::initializer_list<int> sizes, std::uint32_t argb) {
    std::vector<std::uint32_t> icon;
    for (int size : sizes) {
        icon.push_back(static_cast<std::uint32_t>(size));
        icon.push_back(static_cast<std::uint32_t>(size));
        icon.insert(icon.end(), static_cast<std::size_t>(size) * size, argb);
    }
    return icon;
}

} // namespace zelto::test
