#include "host/agents/PTYSession.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/agents/AgentStatusTracker.h"
#include "host/agents/TerminalScrollback.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"
#include "host/base/PasswordDatabase.h"
#include "host/base/ProcessRunner.h"
#include "host/base/SerialQueue.h"
#include "kit/base/Utf8.h"

namespace zelto {

namespace {

constexpr std::uint8_t kRedrawRequest = 0x0C; // Control-L
// Without a pidfd the child's end is looked for this often.
constexpr std::chrono::milliseconds kExitPollInterval{100};
// After the child has ended, at most this much output is still read from the terminal: a
// background process that kept it open must not keep the session reading forever.
constexpr std::size_t kDrainAfterExitLimit = 16 * 1024 * 1024;
// A session let go while its child runs kills it and looks this many times for its end.
constexpr int kReleaseReapTries = 50;
constexpr std::chrono::milliseconds kReleaseReapPause{2};

// Signals the child's process group (the child leads its own session), else the child alone.
void signalChild(int pid, int signal) {
    if (::kill(-pid, signal) != 0 && errno == ESRCH)
        ::kill(pid, signal);
}

} // namespace

struct PTYSession::Impl {
    Impl(PTYSessionOptions o, AgentAdapter adapter)
        : options(std::move(o)), tracker(adapter, options.clock->monotonicNow()),
          lastOutputWall(options.clock->wallNow()) {}

    // The queue outlives every other member: the descriptors below belong to its io_context.
    SerialQueue queue{"zelto.pty"};
    const PTYSessionOptions options;
    std::weak_ptr<PTYSession> owner;
    std::string displayName;
    std::string ttyName;
    int pid = -1;

    // Everything below is touched only on `queue`; the methods that touch it check so in debug
    // builds.
    std::optional<asio::posix::stream_descriptor> master; // absent: no terminal any more
    std::optional<asio::posix::stream_descriptor> pidfd;
    QueueTimer statusTimer;
    QueueTimer exitPoll;
    TerminalScrollback scrollback;
    AgentStatusTracker tracker;
    Clock::WallTime lastOutputWall;
    std::optional<int> exitCode;
    Callbacks callbacks;
    std::string pending;
    bool writeArmed = false;
    Bytes readBuffer = Bytes(kReadSize);
    // Bytes handed to handleChunk so far, and how far they may go (the registry's mark).
    std::uint64_t handedOn = 0;
    std::uint64_t outputLimit = AgentTerminal::kInitialOutputAllowance;
    // Reading stopped at the mark: no read is armed until the mark moves.
    bool held = false;
    // The child has been reaped; what it left in the terminal is still being read.
    std::optional<int> exitValue;
    std::size_t drainedAfterExit = 0;

    // ---- monitoring ----

    void startMonitoring(int masterFD, int pidFD) {
        ZELTO_ASSERT_ON_QUEUE(queue);
        master.emplace(queue.context(), masterFD);
        armRead();
        auto weak = owner;
        if (pidFD >= 0) {
            pidfd.emplace(queue.context(), pidFD);
            pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                              [weak](std::error_code ec) {
                                  auto self = weak.lock();
                                  if (self && !ec)
                                      self->impl_->handleExit();
                              });
        } else {
            exitPoll = queue.repeating(kExitPollInterval, kExitPollInterval, [weak] {
                if (auto self = weak.lock())
                    self->impl_->handleExit();
            });
        }
        statusTimer = queue.repeating(options.statusInterval, options.statusInterval, [weak] {
            if (auto self = weak.lock())
                self->impl_->evaluateStatus();
        });
    }

    std::size_t allowance() const {
        return handedOn >= outputLimit ? 0
                                       : static_cast<std::size_t>(std::min<std::uint64_t>(
                                             outputLimit - handedOn, readBuffer.size()));
    }

    void armRead() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        if (!master)
            return;
        if (allowance() == 0) {
            held = true; // the mark moving arms the next read
            return;
        }
        held = false;
        master->async_wait(asio::posix::stream_descriptor::wait_read,
                           [weak = owner](std::error_code ec) {
                               auto self = weak.lock();
                               if (self && !ec)
                                   self->impl_->drainOutput();
                           });
    }

    enum class ReadEnd { wouldBlock, endOfFile };

    // Fills the read buffer from the terminal (up to kReadSize bytes and no further than the
    // mark, however many reads that takes) and hands it on as one chunk. On Linux a master whose
    // other side is closed for good reports EIO: that is its end of file.
    ReadEnd readChunk() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        std::size_t filled = 0;
        const std::size_t wanted = allowance();
        ReadEnd end = ReadEnd::wouldBlock;
        while (filled < wanted) {
            ssize_t n =
                ::read(master->native_handle(), readBuffer.data() + filled, wanted - filled);
            if (n > 0) {
                filled += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || errno == EIO)
                end = ReadEnd::endOfFile;
            // Other errors are passing: the next readiness tries again.
            break;
        }
        if (filled > 0)
            handleChunk(Bytes(readBuffer.data(), readBuffer.data() + filled));
        return end;
    }

    void drainOutput() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        if (!master)
            return;
        if (exitValue) {
            drainAfterExit();
            return;
        }
        if (readChunk() == ReadEnd::endOfFile) {
            handleExit();
            return;
        }
        armRead();
    }

    void handleChunk(Bytes chunk) {
        ZELTO_ASSERT_ON_QUEUE(queue);
        handedOn += chunk.size();
        lastOutputWall = options.clock->wallNow();
        const auto text = asStringView(chunk);
        const bool changed = tracker.noteOutput(text, options.clock->monotonicNow());
        scrollback.append(text);
        if (changed && callbacks.onStatusChange)
            callbacks.onStatusChange(tracker.status());
        if (callbacks.onOutput)
            callbacks.onOutput(chunk);
    }

    void evaluateStatus() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        if (exitCode)
            return;
        // Held at the mark with output waiting: the program is busy writing, not quiet.
        if (held && master && readable())
            tracker.noteOutput({}, options.clock->monotonicNow());
        auto evaluation = tracker.evaluate(options.clock->monotonicNow(),
                                           scrollback.tail(AgentStatusTracker::kPromptWindow));
        if (evaluation.statusChanged && callbacks.onStatusChange)
            callbacks.onStatusChange(tracker.status());
        if (evaluation.attention && callbacks.onAttention)
            callbacks.onAttention(displayName, *evaluation.attention);
    }

    bool readable() {
        pollfd p{master->native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    }

    void allowOutputUntil(std::uint64_t position) {
        ZELTO_ASSERT_ON_QUEUE(queue);
        outputLimit = position;
        if (exitValue && !exitCode)
            drainAfterExit();
        else if (held && allowance() > 0)
            armRead();
    }

    void closeMaster() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        if (!master)
            return;
        std::error_code ignored;
        master->close(ignored);
        master.reset();
        pending.clear();
        writeArmed = false;
        held = false;
    }

    void handleExit() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        if (exitCode || exitValue)
            return;
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        std::optional<int> value;
        if (reaped == pid)
            value = status;
        else if (reaped < 0 && errno == ECHILD)
            value = 0;
        if (!value) {
            // The terminal closed while the child runs on: its end comes through the pidfd.
            closeMaster();
            return;
        }
        exitValue = value;
        drainAfterExit();
    }

    // What the child wrote just before it ended may still wait in the terminal: it is read up to
    // the mark, and the exit is reported once it has all been read.
    void drainAfterExit() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        while (master && drainedAfterExit < kDrainAfterExitLimit) {
            if (allowance() == 0) {
                held = true; // the mark moving reads on
                return;
            }
            const auto before = handedOn;
            if (readChunk() == ReadEnd::endOfFile || handedOn == before)
                break;
            drainedAfterExit += handedOn - before;
        }
        exitCode = exitValue;
        closeMaster();
        if (pidfd) {
            std::error_code ignored;
            pidfd->close(ignored);
            pidfd.reset();
        }
        statusTimer.cancel();
        exitPoll.cancel();
        if (tracker.noteExit() && callbacks.onStatusChange)
            callbacks.onStatusChange(AgentStatus::exited);
        if (callbacks.onAttention)
            callbacks.onAttention(displayName, "finished");
        Log::agent.v("agent " + Log::escape(displayName) + " exited");
    }

    // ---- input ----

    void write(const Bytes& data) {
        ZELTO_ASSERT_ON_QUEUE(queue);
        if (!master)
            return;
        if (pending.size() + data.size() > options.pendingWriteLimit) {
            Log::agent.v("input for agent " + Log::escape(displayName) +
                         " dropped: the terminal is not reading");
            return;
        }
        pending.append(asStringView(data));
        flush();
    }

    void flush() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        while (master && !pending.empty() && !writeArmed) {
            ssize_t n = ::write(master->native_handle(), pending.data(), pending.size());
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                writeArmed = true;
                master->async_wait(asio::posix::stream_descriptor::wait_write,
                                   [weak = owner](std::error_code ec) {
                                       auto self = weak.lock();
                                       if (!self)
                                           return;
                                       self->impl_->writeArmed = false;
                                       if (!ec)
                                           self->impl_->flush();
                                   });
                return;
            }
            // A failed write ends this input; what is left is dropped.
            pending.clear();
        }
    }

    void resize(std::int64_t cols, std::int64_t rows) {
        ZELTO_ASSERT_ON_QUEUE(queue);
        if (!master)
            return;
        auto clamp = [](std::int64_t v) {
            return static_cast<unsigned short>(std::clamp<std::int64_t>(v, 0, 65535));
        };
        const bool alternate = scrollback.isAlternateScreen();
        winsize size{};
        size.ws_col = clamp(cols);
        size.ws_row = clamp(rows);
        ::ioctl(master->native_handle(), TIOCSWINSZ, &size);
        if (alternate)
            queue.after(options.redrawDelay, [weak = owner] {
                if (auto self = weak.lock())
                    self->impl_->write(Bytes{kRedrawRequest});
            });
    }

    void terminate() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        if (exitValue || pid < 1)
            return;
        signalChild(pid, SIGTERM);
        queue.after(options.killGrace, [weak = owner, pid = pid] {
            auto self = weak.lock();
            if (self && !self->impl_->exitValue)
                signalChild(pid, SIGKILL);
        });
    }

    // The end of the session's life: nothing is watched any more, and a child still running is
    // killed and, if it ends soon enough, reaped.
    void release() {
        ZELTO_ASSERT_ON_QUEUE(queue);
        statusTimer.cancel();
        exitPoll.cancel();
        closeMaster();
        if (pidfd) {
            std::error_code ignored;
            pidfd->close(ignored);
            pidfd.reset();
        }
        if (exitValue || pid < 1)
            return;
        signalChild(pid, SIGKILL);
        for (int i = 0; i < kReleaseReapTries; ++i) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD))
                return;
            std::this_thread::sleep_for(kReleaseReapPause);
        }
    }
};

PTYSession::PTYSession(const Uuid& id, std::string displayName, std::string command,
                       std::string workingDirectory, AgentAdapter adapter)
    : AgentTerminal(id, std::move(displayName), std::move(command)),
      workingDirectory(std::move(workingDirectory)), adapter(adapter) {}

PTYSession::~PTYSession() {
    if (impl_)
        impl_->queue.sync([this] { impl_->release(); });
}

std::shared_ptr<PTYSession> PTYSession::create(const Uuid& id, std::string displayName,
                                               std::string command, std::string workingDirectory,
                                               const std::map<std::string, std::string>& env,
                                               AgentAdapter adapter, Callbacks callbacks,
                                               PTYSessionOptions options) {
    std::shared_ptr<PTYSession> session(new PTYSession(
        id, std::move(displayName), std::move(command), std::move(workingDirectory), adapter));
    const std::string shell = options.shell.empty() ? loginShell() : options.shell;
    session->impl_ = std::make_unique<Impl>(std::move(options), adapter);
    auto& impl = *session->impl_;
    impl.owner = session;
    impl.displayName = session->displayName;
    impl.callbacks = std::move(callbacks);

    TerminalRequest request;
    request.argv = {shell, "-l", "-c", session->command};
    request.environment = {{"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"}};
    for (const auto& [key, value] : env)
        request.environment[key] = value;
    const std::string folder = expandTilde(session->workingDirectory);
    request.workingDirectory = folder;
    request.rows = kInitialRows;
    request.columns = kInitialColumns;

    TerminalChild child = ProcessRunner::spawnInTerminal(request);
    impl.pid = child.pid;
    impl.ttyName = child.ttyName;
    Log::agent.v("spawned pid " + std::to_string(child.pid) + " [" + Log::escape(session->command) +
                 "] in " + Log::escape(folder));
    impl.queue.sync([&] { impl.startMonitoring(child.masterFD, child.pidFD); });
    return session;
}

const std::string& PTYSession::ttyName() const {
    return impl_->ttyName;
}

int PTYSession::pid() const {
    return impl_->pid;
}

void PTYSession::sendPrompt(const std::string& text) {
    Bytes bytes = bytesFrom(text);
    bytes.push_back('\r');
    write(std::move(bytes));
}

void PTYSession::write(Bytes data) {
    impl_->queue.async([weak = weak_from_this(), data = std::move(data)] {
        if (auto self = weak.lock())
            self->impl_->write(data);
    });
}

void PTYSession::resize(std::int64_t cols, std::int64_t rows) {
    impl_->queue.async([weak = weak_from_this(), cols, rows] {
        if (auto self = weak.lock())
            self->impl_->resize(cols, rows);
    });
}

void PTYSession::terminate() {
    impl_->queue.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->impl_->terminate();
    });
}

PTYSession::Replay PTYSession::replayForSubscriber() {
    struct Taken {
        Replay replay;
        bool redraw;
    };
    auto taken = impl_->queue.sync([this] {
        const auto& impl = *impl_;
        const bool redraw =
            impl.scrollback.isAlternateScreen() && impl.tracker.status() != AgentStatus::exited;
        return Taken{Replay{redraw ? Bytes{} : bytesFrom(impl.scrollback.bytes()), impl.handedOn},
                     redraw};
    });
    if (taken.redraw)
        write(Bytes{kRedrawRequest});
    return std::move(taken.replay);
}

void PTYSession::allowOutputUntil(std::uint64_t position) {
    impl_->queue.async([weak = weak_from_this(), position] {
        if (auto self = weak.lock())
            self->impl_->allowOutputUntil(position);
    });
}

std::optional<std::string> PTYSession::folder() const {
    auto folder = expandTilde(workingDirectory);
    if (folder.empty())
        return std::nullopt;
    return folder;
}

std::optional<std::string> PTYSession::occupiedTerminal() {
    if (ttyName().empty() || status() == AgentStatus::exited)
        return std::nullopt;
    return ttyName();
}

AgentStatus PTYSession::status() {
    return impl_->queue.sync([this] { return impl_->tracker.status(); });
}

Date PTYSession::lastActivity() {
    return impl_->queue.sync([this] { return Date::fromTimePoint(impl_->lastOutputWall); });
}

Bytes PTYSession::scrollback() {
    return impl_->queue.sync([this] { return bytesFrom(impl_->scrollback.bytes()); });
}

bool PTYSession::isAlternateScreen() {
    return impl_->queue.sync([this] { return impl_->scrollback.isAlternateScreen(); });
}

std::optional<int> PTYSession::exitCode() {
    return impl_->queue.sync([this] { return impl_->exitCode; });
}

std::optional<std::string> PTYSession::previewLine() {
    struct Window {
        std::string bytes;
        bool cut;
    };
    auto window = impl_->queue.sync([this] {
        const auto& sb = impl_->scrollback;
        return Window{std::string(sb.tail(kPreviewWindow)), sb.size() > kPreviewWindow};
    });
    std::string_view text = window.bytes;
    // A window cut out of longer output may start inside a character: begin at the next one.
    if (window.cut)
        for (int i = 0;
             i < 3 && !text.empty() && (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80; ++i)
            text.remove_prefix(1);
    const std::string decoded = isValidUtf8(text) ? std::string(text) : latin1ToUtf8(text);
    return AgentAttention::lastNonEmptyLine(AgentAttention::stripControls(decoded));
}

std::string PTYSession::loginShell() {
    if (auto entry = passwdEntryOfUid(getuid()); entry && entry->shell.starts_with('/'))
        return std::move(entry->shell);
    return "/bin/sh";
}

} // namespace zelto
