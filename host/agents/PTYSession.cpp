/*
 * Runs one agent command through the user's login shell on a new pseudo-terminal and exposes it as
 * an AgentTerminal. create fills the Impl, spawns the child, and waits on the Impl's queue until
 * monitoring of the master and pid descriptors has begun. write, resize, terminate and
 * allowOutputUntil hop onto that queue asynchronously through a weak reference, so work queued
 * after the session is gone is dropped. Getters and replays wait on the same queue, and the
 * destructor waits there for the Impl to release its resources.
 */
#include "host/agents/PTYSession.h"

#include <unistd.h>

#include "host/agents/PTYSessionImpl.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"
#include "host/base/PasswordDatabase.h"
#include "host/base/ProcessRunner.h"
#include "kit/base/Utf8.h"

namespace zelto {

PTYSession::PTYSession(const Uuid& id, std::string displayName, std::string command,
                       std::string workingDirectory, AgentAdapter adapter)
    : AgentTerminal(id, std::move(displayName), std::move(command)),
      workingDirectory(std::move(workingDirectory)), adapter(adapter) {}

// impl_ is still null when create threw before the Impl was made, for example in loginShell.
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
    // Computed before options is moved into the Impl; an empty options.shell falls back to the
    // login shell.
    const std::string shell = options.shell.empty() ? loginShell() : options.shell;
    session->impl_ = std::make_unique<Impl>(std::move(options), adapter);
    auto& impl = *session->impl_;
    impl.owner = session;
    impl.displayName = session->displayName;
    impl.callbacks = std::move(callbacks);

    TerminalRequest request;
    // The command line is parsed by the shell, and with -l the shell starts as a login shell.
    request.argv = {shell, "-l", "-c", session->command};
    // Caller env entries are assigned afterwards, so they override these two defaults on the same
    // key.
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
    // Monitoring starts on the Impl's queue, and create waits for it, so the reader is armed
    // before the session is returned.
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
    // A carriage return is what a terminal sends for the Enter key.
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

// A running program on the alternate screen gets an empty replay plus a redraw request written
// after the wait. Otherwise the scrollback is replayed. The choice and the snapshot come from one
// wait, so both reflect the same moment.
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
        write(Bytes{Impl::kRedrawRequest});
    return std::move(taken.replay);
}

// Decides on the kept screen (screen.isUp), not on the scrollback's alternate-screen flag as
// replayForSubscriber does.
PTYSession::Replay PTYSession::catchUpReplay() {
    return impl_->queue.sync([this] {
        const auto& impl = *impl_;
        // What the host keeps of a running full-screen program's screen stands for all its output
        // so far; the program is never asked to redraw.
        if (impl.screen.isUp() && impl.tracker.status() != AgentStatus::exited)
            return Replay{bytesFrom(impl.screen.render()), impl.handedOn};
        return Replay{bytesFrom(impl.scrollback.bytes()), impl.handedOn};
    });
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

// Once the child has exited this yields nullopt, so the external scan stops leaving that terminal
// out.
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

// Takes the last kPreviewWindow bytes and whether older output was cut off. A UTF-8 character has
// at most three continuation bytes (10xxxxxx), so at most three are skipped. Example: a window
// starting 0x9C 0x80 'a' begins at 'a'. Text that is still not valid UTF-8 is read as Latin-1.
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

// Reads the password entry for the real user id. A shell that is empty or does not start with '/'
// falls back to /bin/sh.
std::string PTYSession::loginShell() {
    if (auto entry = passwdEntryOfUid(getuid()); entry && entry->shell.starts_with('/'))
        return std::move(entry->shell);
    return "/bin/sh";
}

} // namespace zelto
