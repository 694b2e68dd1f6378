#include "host/agents/PTYSessionImpl.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "host/base/Log.h"

namespace zelto {

namespace {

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

void PTYSession::Impl::closeMaster() {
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

void PTYSession::Impl::handleExit() {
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
void PTYSession::Impl::drainAfterExit() {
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

void PTYSession::Impl::terminate() {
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
void PTYSession::Impl::release() {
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

} // namespace zelto
