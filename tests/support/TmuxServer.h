#pragma once
// A private tmux server for a test: its socket lives in a folder of the test's own, so it never
// meets the user's server or another test's. The first window runs the given command; the server
// is killed when the object goes.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "host/base/ProcessRunner.h"
#include "tests/support/TempDir.h"

namespace zelto::test {

class TmuxServer {
public:
    // Whether a tmux program can be run at all.
    static bool available() {
        try {
            return ProcessRunner::run(ProcessRequest{.argv = {"tmux", "-V"}}).succeeded();
        } catch (const ProcessError&) {
            return false;
        }
    }

    // Starts the server with one 100x30 pane running `command` (a shell command line).
    explicit TmuxServer(const std::string& command) {
        started_ = tmux({"new-session", "-d", "-x", "100", "-y", "30", command}).succeeded();
    }
    ~TmuxServer() { (void)tmux({"kill-server"}); }
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    bool started() const { return started_; }
    std::string socketPath() const { return (dir_.path() / "sock").string(); }
    const TempDir& dir() const { return dir_; }

    ProcessResult tmux(std::vector<std::string> arguments) const {
        std::vector<std::string> argv{"tmux", "-S", socketPath()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return ProcessRunner::run(
            ProcessRequest{.argv = argv, .timeout = std::chrono::seconds(10)});
    }
    // The tty of the first pane, e.g. "/dev/pts/7"; nullopt when the server has none.
    std::optional<std::string> firstPaneTTY() const {
        auto result = tmux({"list-panes", "-a", "-F", "#{pane_tty}"});
        auto out = result.standardOutput;
        if (!result.succeeded() || out.empty())
            return std::nullopt;
        return out.substr(0, out.find('\n'));
    }
    std::string capture() const {
        return tmux({"capture-pane", "-p", "-J", "-t", "%0"}).standardOutput;
    }

private:
    TempDir dir_{"zelto-tmux"};
    bool started_ = false;
};

} // namespace zelto::test
