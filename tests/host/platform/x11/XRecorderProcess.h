#pragma once
// Runs zelto-x-recorder (a full-screen X client that prints the input events it receives) as a
// child process and reads its lines. Tests only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto::test {

class XRecorderProcess {
public:
    // Long enough for a sanitizer build on a busy machine; only ever reached when a test fails.
    static constexpr std::chrono::seconds kPatience{20};

    XRecorderProcess() {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execl(ZELTO_X_RECORDER, ZELTO_X_RECORDER, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        if (readLine() != "ready")
            throw std::runtime_error("zelto-x-recorder did not start");
    }

    ~XRecorderProcess() {
        ::close(in_);
        ::close(out_);
        int status = 0;
        if (::waitpid(pid_, &status, 0) < 0)
            ::kill(pid_, SIGKILL);
    }

    // The next line, or "" when none comes within kPatience.
    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends a command and returns the event lines printed before its answer, plus the answer last.
    std::vector<std::string> command(const std::string& name) {
        const std::string line = name + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write to zelto-x-recorder");
        std::vector<std::string> lines;
        for (;;) {
            std::string l = readLine();
            if (l.empty())
                throw std::runtime_error("zelto-x-recorder did not answer " + name);
            lines.push_back(stripTime(l));
            if (l.rfind(name, 0) == 0)
                return lines;
        }
    }

    // Every event printed since the last call, once the server has delivered them all, without
    // the time stamps.
    std::vector<std::string> events() {
        auto lines = command("sync");
        lines.pop_back();
        return lines;
    }

    std::string answer(const std::string& name) { return command(name).back(); }

    static std::string stripTime(const std::string& line) {
        const auto t = line.find(" t=");
        return t == std::string::npos ? line : line.substr(0, t);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

} // namespace zelto::test
