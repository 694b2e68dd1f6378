#pragma once
// The one way the host starts a child program. No shell is involved: the argument vector goes to
// the program as it stands, so no outside text can change which program runs or what it is told.
//
// Every child starts with an empty signal mask, default signal dispositions, standard input from
// /dev/null and no descriptor of ours beyond 0, 1 and 2. `run` reads both output streams until the
// child ends, within a time limit: at the deadline the child's process group gets SIGTERM, and
// SIGKILL if it is still there after the grace period. `launch` starts a program that outlives
// the call; it is still reaped when it ends, so no zombie is left behind.
//
// Both calls block only the calling thread (for `run`, until the child is done); call them from a
// service's own queue, never from the main thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto {

struct ProcessRequest {
    // argv[0] is the program: a path, or a bare name looked up on PATH.
    std::vector<std::string> argv{};
    // Set on top of the environment the host inherited (replacing keys it already has). Keys must
    // be non-empty and contain neither '=' nor NUL; values must not contain NUL.
    std::map<std::string, std::string> environment{};
    std::optional<std::filesystem::path> workingDirectory{};
    // run(): from start to SIGTERM, then from SIGTERM to SIGKILL.
    std::chrono::milliseconds timeout{10000};
    std::chrono::milliseconds killGrace{2000};
    // run(): bytes kept per output stream; the rest is read and thrown away.
    std::size_t outputLimit = 16 * 1024 * 1024;
};

struct ProcessResult {
    int exitStatus = -1;   // the exit code when the child exited, else -1
    int signal = 0;        // the signal that ended the child, else 0
    bool timedOut = false; // the deadline passed and the child was told to terminate
    bool outputTruncated = false;
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return !timedOut && signal == 0 && exitStatus == 0; }
};

// A request that was refused, or a child that could not be started. what() is "posix_spawn
// failed: " followed by the system's error text when the start itself failed.
class ProcessError : public std::runtime_error {
public:
    ProcessError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class ProcessRunner {
public:
    // Starts the program, collects its output and waits for it to end (or be ended at the
    // deadline). Throws ProcessError for a refused request or a failed start.
    static ProcessResult run(const ProcessRequest& request);

    // Starts the program in a session of its own, with all three standard streams on /dev/null,
    // and returns at once; a background thread reaps it when it ends. Throws like run().
    static void launch(const ProcessRequest& request);
};

} // namespace zelto
