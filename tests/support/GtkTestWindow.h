#pragma once
// The scenarios' GTK test window (tests/e2e/gnome_test_window.py: full screen, a line in its log
// for every pointer, key and scroll event it receives) in a process of its own, for tests against
// a real compositor. Stopped by pid when the object goes. Needs ZELTO_TEST_SOURCE_DIR.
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

#include <gtest/gtest.h>

namespace zelto::test {

class GtkTestWindow {
public:
    GtkTestWindow() = default;
    ~GtkTestWindow() { stop(); }
    GtkTestWindow(const GtkTestWindow&) = delete;
    GtkTestWindow& operator=(const GtkTestWindow&) = delete;

    // Starts the window titled `title` (the script's own title when empty). With a `logName` it
    // logs to a file of this process's named after it (removed when the window stops), which
    // `waitFor` reads; without one it logs nothing. `gdkBackend` chooses GTK's backend when not
    // empty. False when no process could be started.
    bool start(const std::string& logName = {}, const std::string& title = {},
               const std::string& gdkBackend = {}) {
        stop();
        log_ = logName.empty() ? std::filesystem::path("/dev/null")
                               : std::filesystem::temp_directory_path() /
                                     (logName + "-" + std::to_string(::getpid()) + ".log");
        read_ = 0;
        // What the child needs is made before the fork: it only chooses the backend and execs.
        const std::string script =
            std::string(ZELTO_TEST_SOURCE_DIR) + "/tests/e2e/gnome_test_window.py";
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!gdkBackend.empty())
                ::setenv("GDK_BACKEND", gdkBackend.c_str(), 1);
            if (title.empty())
                ::execl("/usr/bin/python3", "python3", script.c_str(), log_.c_str(), nullptr);
            else
                ::execl("/usr/bin/python3", "python3", script.c_str(), log_.c_str(), title.c_str(),
                        nullptr);
            ::_exit(127);
        }
        return pid_ > 0;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (!log_.empty() && log_ != "/dev/null")
            std::filesystem::remove(log_);
        log_.clear();
    }

    pid_t pid() const { return pid_; }

    // Waits for a line of the window's log after the last one found that starts with one of
    // `prefixes`. Past `patience` the answer is empty, and a failure of the test when `required`.
    std::string waitFor(const std::vector<std::string>& prefixes,
                        std::chrono::seconds patience = std::chrono::seconds(30),
                        bool required = true) {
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
        if (!required)
            return {};
        std::ifstream in(log_);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "no line starting with '" << prefixes.front() << "' in the window's log:\n"
                      << all;
        return {};
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::size_t read_ = 0;
};

} // namespace zelto::test
