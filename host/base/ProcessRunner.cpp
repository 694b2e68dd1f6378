#include "host/base/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "host/base/OwnedFd.h"

namespace zelto {

namespace {

using SteadyClock = std::chrono::steady_clock;

// After the child itself has ended, output still in flight is collected for this long at most: a
// grandchild that kept our pipe open must not hold the caller until the deadline.
constexpr std::chrono::milliseconds kDrainAfterExit{200};
// Without pidfds the child's end is noticed by looking this often.
constexpr std::chrono::milliseconds kExitPollInterval{20};

std::string systemError(int code) {
    return std::strerror(code);
}

// Descriptors 0-2 are the child's standard streams; if the host runs with one of them closed, a
// new descriptor could land there and be mistaken for one. Move it above 2.
OwnedFd aboveStdio(int fd) {
    if (fd < 0 || fd > 2)
        return OwnedFd(fd);
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return OwnedFd(moved);
}

void validateArguments(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& environment) {
    if (argv.empty() || argv[0].empty())
        throw ProcessError(EINVAL, "no program to run");
    for (const auto& arg : argv)
        if (arg.find('\0') != std::string::npos)
            throw ProcessError(EINVAL, "argument contains a NUL character");
    for (const auto& [key, value] : environment) {
        if (key.empty() || key.find('=') != std::string::npos ||
            key.find('\0') != std::string::npos)
            throw ProcessError(EINVAL, "invalid environment variable name");
        if (value.find('\0') != std::string::npos)
            throw ProcessError(EINVAL, "environment value contains a NUL character");
    }
}

void validate(const ProcessRequest& request) {
    validateArguments(request.argv, request.environment);
}

// Written only before any thread starts (keepFromChildren), read after.
std::vector<std::string>& keptFromChildren() {
    static std::vector<std::string> names;
    return names;
}

std::vector<std::string> environmentFor(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    const auto& kept = keptFromChildren();
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string key(entry.substr(0, eq));
        if (!overrides.contains(key) && std::find(kept.begin(), kept.end(), key) == kept.end())
            env.emplace_back(entry);
    }
    for (const auto& [key, value] : overrides)
        env.emplace_back(key).append("=").append(value);
    return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

struct Streams {
    int in;
    int out;
    int err;
};

// What one child is started with. The standard streams are either three descriptors of ours or a
// terminal device the child opens itself, after it has become a session leader, so that terminal
// becomes its controlling terminal.
struct SpawnPlan {
    const std::vector<std::string>& argv;
    const std::map<std::string, std::string>& environment;
    const std::filesystem::path* workingDirectory;
    Streams streams;
    const char* terminalPath;
    bool newSession;
    bool searchPath;
};

pid_t spawnChild(const SpawnPlan& plan) {
    validateArguments(plan.argv, plan.environment);
    SpawnSetup setup;
    auto* actions = &setup.actions_;
    auto* attr = &setup.attr_;
    if (plan.terminalPath) {
        posix_spawn_file_actions_addopen(actions, 0, plan.terminalPath, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(actions, 0, 1);
        posix_spawn_file_actions_adddup2(actions, 0, 2);
    } else {
        posix_spawn_file_actions_adddup2(actions, plan.streams.in, 0);
        posix_spawn_file_actions_adddup2(actions, plan.streams.out, 1);
        posix_spawn_file_actions_adddup2(actions, plan.streams.err, 2);
    }
    // Whatever another thread opened without close-on-exec stays out of the child too.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
    if (plan.workingDirectory)
        posix_spawn_file_actions_addchdir_np(actions, plan.workingDirectory->c_str());

    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(attr, &empty);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (plan.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        // Its own process group, so the deadline ends the helpers it started as well.
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(attr, 0);
    }
    posix_spawnattr_setflags(attr, flags);

    std::vector<std::string> args(plan.argv);
    auto argv = pointersTo(args);
    auto envStrings = environmentFor(plan.environment);
    auto envp = pointersTo(envStrings);

    pid_t pid = -1;
    int rc = plan.searchPath ? posix_spawnp(&pid, argv[0], actions, attr, argv.data(), envp.data())
                             : posix_spawn(&pid, argv[0], actions, attr, argv.data(), envp.data());
    if (rc != 0)
        throw ProcessError(rc, "posix_spawn failed: " + systemError(rc));
    return pid;
}

pid_t spawnChild(const ProcessRequest& request, Streams streams, bool newSession) {
    const std::filesystem::path* wd =
        request.workingDirectory ? &*request.workingDirectory : nullptr;
    return spawnChild(SpawnPlan{request.argv, request.environment, wd, streams, nullptr, newSession,
                                request.argv[0].find('/') == std::string::npos});
}

OwnedFd openDevNull(int flags) {
    OwnedFd fd = aboveStdio(::open("/dev/null", flags | O_CLOEXEC));
    if (!fd)
        throw ProcessError(errno, "cannot open /dev/null: " + systemError(errno));
    return fd;
}

struct Pipe {
    OwnedFd readEnd;
    OwnedFd writeEnd;
};

Pipe makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw ProcessError(errno, "pipe failed: " + systemError(errno));
    OwnedFd readEnd = aboveStdio(fds[0]);
    OwnedFd writeEnd = aboveStdio(fds[1]);
    if (!readEnd || !writeEnd)
        throw ProcessError(errno, "pipe failed: " + systemError(errno));
    fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    return Pipe{std::move(readEnd), std::move(writeEnd)};
}

// A descriptor that becomes readable when the child ends; absent on kernels without pidfds.
OwnedFd pidfdFor(pid_t pid) {
#ifdef SYS_pidfd_open
    return aboveStdio(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return OwnedFd();
#endif
}

// True once the child has been reaped; its status is then in `status`.
bool reapIfEnded(pid_t pid, int& status) {
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
}

void reapBlocking(pid_t pid, int& status) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Collector {
    OwnedFd fd;
    std::string* sink;
    std::size_t limit;
    bool* truncated;

    // Reads what is there now; closes the descriptor at end of stream.
    void readAvailable() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                std::size_t room = limit > sink->size() ? limit - sink->size() : 0;
                std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                sink->append(buf, keep);
                if (keep < static_cast<std::size_t>(n))
                    *truncated = true;
                continue;
            }
            if (n == 0) {
                fd.reset();
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fd.reset();
            return;
        }
    }
};

// Sleeps until output arrives, the child ends (`pidfd` readable; -1: not watched) or `timeoutMs`
// pass, and reads the output that arrived. False when poll itself fails.
bool collectAwhile(Collector (&collectors)[2], int pidfd, int timeoutMs) {
    pollfd fds[3];
    int count = 0;
    int index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i)
        if (collectors[i].fd) {
            index[i] = count;
            fds[count++] = {collectors[i].fd.get(), POLLIN, 0};
        }
    if (pidfd >= 0)
        fds[count++] = {pidfd, POLLIN, 0};
    if (count == 0) {
        // Only the child's end is left to see, and there is no pidfd to watch.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return true;
    }
    if (::poll(fds, static_cast<nfds_t>(count), timeoutMs) < 0)
        return errno == EINTR;
    for (int i = 0; i < 2; ++i)
        if (index[i] >= 0 && fds[index[i]].revents != 0)
            collectors[i].readAvailable();
    return true;
}

int millisUntil(SteadyClock::time_point when, SteadyClock::time_point now) {
    if (when <= now)
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

} // namespace

ProcessResult ProcessRunner::run(const ProcessRequest& request) {
    validate(request);
    ProcessResult result;
    OwnedFd devNull = openDevNull(O_RDONLY);
    Pipe out = makePipe();
    Pipe err = makePipe();

    pid_t pid = spawnChild(request, {devNull.get(), out.writeEnd.get(), err.writeEnd.get()}, false);
    auto start = SteadyClock::now();
    out.writeEnd.reset();
    err.writeEnd.reset();
    devNull.reset();
    OwnedFd pidfd = pidfdFor(pid);

    Collector collectors[2] = {
        {std::move(out.readEnd), &result.standardOutput, request.outputLimit,
         &result.outputTruncated},
        {std::move(err.readEnd), &result.standardError, request.outputLimit,
         &result.outputTruncated},
    };

    const auto deadline = start + request.timeout;
    std::optional<SteadyClock::time_point> killAt;
    bool killed = false;
    bool exited = false;
    int status = 0;
    std::optional<SteadyClock::time_point> drainUntil;

    for (;;) {
        if (!exited)
            exited = reapIfEnded(pid, status);
        bool pipesOpen = collectors[0].fd || collectors[1].fd;
        auto now = SteadyClock::now();
        if (exited) {
            if (!pipesOpen)
                break;
            if (!drainUntil)
                drainUntil = now + kDrainAfterExit;
            if (now >= *drainUntil)
                break;
        } else if (!killAt && now >= deadline) {
            result.timedOut = true;
            ::kill(-pid, SIGTERM);
            killAt = now + request.killGrace;
        } else if (killAt && !killed && now >= *killAt) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }

        // Sleep until output arrives, the child ends, or the next deadline.
        SteadyClock::time_point wakeAt = now + std::chrono::seconds(60);
        if (exited)
            wakeAt = *drainUntil;
        else if (!killAt)
            wakeAt = deadline;
        else if (!killed)
            wakeAt = *killAt;
        int timeoutMs = millisUntil(wakeAt, now);
        if (!exited && !pidfd)
            timeoutMs = std::min(timeoutMs, static_cast<int>(kExitPollInterval.count()));

        if (!collectAwhile(collectors, !exited && pidfd ? pidfd.get() : -1, timeoutMs)) {
            // Without poll nothing more can be watched: the child is ended at once, so the reap
            // below cannot wait on it without a deadline.
            if (!exited) {
                ::kill(-pid, SIGKILL);
                result.timedOut = true;
            }
            break;
        }
    }

    if (!exited)
        reapBlocking(pid, status);
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

TerminalChild ProcessRunner::spawnInTerminal(const TerminalRequest& request) {
    validateArguments(request.argv, request.environment);
    // posix_openpt rather than openpty: the master is close-on-exec from its first moment, and the
    // host never holds the slave open, so the master reports the end once the child's side closes.
    OwnedFd master = aboveStdio(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master)
        throw TerminalOpenError(errno, "openpty failed: " + systemError(errno));
    char name[128] = {};
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), name, sizeof name) != 0)
        throw TerminalOpenError(errno, "openpty failed: " + systemError(errno));
    winsize size{};
    size.ws_row = request.rows;
    size.ws_col = request.columns;
    ::ioctl(master.get(), TIOCSWINSZ, &size);
    fcntl(master.get(), F_SETFL, fcntl(master.get(), F_GETFL) | O_NONBLOCK);

    TerminalChild child;
    child.ttyName = name;
    child.pid = spawnChild(SpawnPlan{request.argv, request.environment, &request.workingDirectory,
                                     Streams{-1, -1, -1}, name, true, false});
    child.pidFD = pidfdFor(child.pid).release();
    child.masterFD = master.release();
    return child;
}

void ProcessRunner::launch(const ProcessRequest& request) {
    validate(request);
    OwnedFd in = openDevNull(O_RDONLY);
    OwnedFd out = openDevNull(O_WRONLY);
    pid_t pid = spawnChild(request, {in.get(), out.get(), out.get()}, true);
    // One waiting thread per launched program: it only blocks in waitpid and ends with the child.
    try {
        std::thread([pid] {
            int status = 0;
            reapBlocking(pid, status);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread to reap it: the program is ended and reaped here rather than left behind
        // as a zombie, and the launch reports the failure as every other launch failure.
        ::kill(-pid, SIGKILL);
        int status = 0;
        reapBlocking(pid, status);
        throw ProcessError(e.code().value(),
                           std::string("cannot watch the launched program: ") + e.what());
    }
}

void ProcessRunner::keepFromChildren(const std::string& name) {
    keptFromChildren().push_back(name);
}

} // namespace zelto
