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
// `spawnInTerminal` starts a program on a fresh pseudo-terminal, in a session of its own whose
// controlling terminal that is, and hands the caller the master side and a pidfd; the caller
// watches, reaps and ends the child.
//
// Threads: any thread. `run` and `launch` block only the calling thread (for `run`, until the
// child is done); call them from a service's own queue, never from the main thread.
// `spawnInTerminal` returns at once. A launched program is reaped by a waiter thread of its own.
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

// A pseudo-terminal could not be made (no more terminals, no descriptor to spare). what() is
// "openpty failed: " followed by the system's error text.
class TerminalOpenError : public ProcessError {
public:
    using ProcessError::ProcessError;
};

struct TerminalRequest {
    // argv[0] is the program, by path (PATH is not searched).
    std::vector<std::string> argv{};
    // As for ProcessRequest, and checked the same way.
    std::map<std::string, std::string> environment{};
    // The child changes into it before the program starts; a folder it cannot enter fails the
    // spawn.
    std::filesystem::path workingDirectory{};
    unsigned short rows = 40;
    unsigned short columns = 100;
};

// The running child of spawnInTerminal. The caller owns both descriptors (close-on-exec, the
// master non-blocking) and must reap `pid`.
struct TerminalChild {
    int masterFD = -1;
    // Readable once the child has ended; -1 on kernels without pidfds.
    int pidFD = -1;
    int pid = -1;
    // The terminal's device path, e.g. "/dev/pts/4".
    std::string ttyName;
};

class ProcessRunner {
public:
    // Starts the program, collects its output and waits for it to end (or be ended at the
    // deadline). Throws ProcessError for a refused request or a failed start.
    static ProcessResult run(const ProcessRequest& request);

    // Starts the program in a session of its own, with all three standard streams on /dev/null,
    // and returns at once; a background thread reaps it when it ends. Throws like run().
    static void launch(const ProcessRequest& request);

    // Opens a pseudo-terminal of the requested size and starts the program on it as its standard
    // streams and controlling terminal. Throws TerminalOpenError when no terminal can be opened,
    // ProcessError for a refused request or a failed start (nothing is left open then).
    static TerminalChild spawnInTerminal(const TerminalRequest& request);

    // A variable the host set for itself alone: children get the environment as it was before
    // (the variable unset). Called before any thread starts, at most once per name.
    static void keepFromChildren(const std::string& name);
};

} // namespace zelto
