#include "host/platform/wlroots/WlrootsEventPoster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/wlroots/SwayIpc.h"

// Against the session's own sway: run inside scripts/with-own-sway.sh (one 1280 x 720 output).
namespace zelto {
namespace {

constexpr std::uint16_t kVirtualKeyB = 0x0B;

// The GTK test window of the scenarios (full screen, logging what it receives) on the session's
// own sway, focused.
class WlrootsEventPosterOnSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SwayIpc::available())
            GTEST_SKIP() << "not inside a sway session (scripts/with-own-sway.sh)";
        const std::string source = ZELTO_TEST_SOURCE_DIR;
        log_ = std::filesystem::temp_directory_path() /
               ("zelto-sway-window-" + std::to_string(::getpid()) + ".log");
        window_ = ::fork();
        ASSERT_GE(window_, 0);
        if (window_ == 0) {
            ::setenv("GDK_BACKEND", "wayland", 1);
            const std::string script = source + "/tests/e2e/gnome_test_window.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), log_.c_str(), nullptr);
            ::_exit(127);
        }
        waitFor({"mapped"});
        // Full screen and focused: what the window logs from here on is what reached it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!windowIs(1280, 720)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window never filled "
                                                                     "the output with the focus";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void TearDown() override {
        if (window_ > 0) {
            ::kill(window_, SIGTERM);
            ::waitpid(window_, nullptr, 0);
        }
        std::filesystem::remove(log_);
    }

    bool windowIs(double width, double height) {
        for (const auto& w : SwayIpc().windows())
            if (w.pid == window_)
                return w.focused && w.rect.width == width && w.rect.height == height;
        return false;
    }

    // Waits for a line of the window's log after the last one found that starts with one of
    // `prefixes`.
    std::string waitFor(const std::vector<std::string>& prefixes,
                        std::chrono::seconds patience = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(log_);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            for (std::size_t i = read_; i < lines.size(); ++i)
                for (const auto& prefix : prefixes)
                    if (lines[i].rfind(prefix, 0) == 0) {
                        read_ = i + 1;
                        return lines[i];
                    }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ifstream in(log_);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "no line starting with '" << prefixes.front() << "' in the window's log:\n"
                      << all;
        return {};
    }

    std::filesystem::path log_;
    pid_t window_ = -1;
    std::size_t read_ = 0;
};

SyntheticEvent keyEvent(std::uint16_t keyCode, bool down, std::uint64_t flags = 0) {
    SyntheticEvent e;
    e.type = down ? SyntheticEventType::keyDown : SyntheticEventType::keyUp;
    e.keyCode = keyCode;
    e.flags = flags;
    return e;
}

SyntheticEvent click(SyntheticEventType type, double x, double y) {
    SyntheticEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    return e;
}

TEST_F(WlrootsEventPosterOnSway, AChangeOfOutputScaleReachesThePointerAndKeysStillArrive) {
    using T = SyntheticEventType;
    auto poster = makeWlrootsEventPoster();
    poster->post(click(T::leftMouseDown, 320, 180));
    poster->post(click(T::leftMouseUp, 320, 180));
    EXPECT_EQ(waitFor({"button-press"}), "button-press x=320.0 y=180.0 button=1");

    // At scale 2 the output is 640 x 360 points: the same point is elsewhere in its pixels.
    auto scale = [](const char* factor) {
        SwayIpc().command(std::string("output HEADLESS-1 scale ") + factor);
    };
    scale("2");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!windowIs(640, 360)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    poster->post(click(T::leftMouseDown, 320, 180));
    poster->post(click(T::leftMouseUp, 320, 180));
    EXPECT_EQ(waitFor({"button-press"}), "button-press x=320.0 y=180.0 button=1");
    // Keys still reach the window.
    poster->post(keyEvent(kVirtualKeyB, true));
    poster->post(keyEvent(kVirtualKeyB, false));
    EXPECT_EQ(waitFor({"key-press keyval=b"}), "key-press keyval=b hw=56");
    scale("1");
}

} // namespace
} // namespace zelto
