#pragma once
// One agent command run by the host: the user's login shell runs the command line on a fresh
// pseudo-terminal; the session reads everything the program writes, keeps the latest 256 KiB as
// scrollback, tracks the alternate screen, evaluates the agent's status once a second, and reports
// output, status changes, attention and the program's end through the agent terminal's
// callbacks. While a program is on the alternate screen the session also keeps the screen it
// shows, and a watcher that fell behind is redrawn from it. Clients type into it, resize its
// terminal and stop it through the session.
//
//   spawned (running) --quiet 2 s--> idle / waitingInput --output--> running
//          \______________________ child reaped ______________________/--> exited (final)
//
// Writes go to a non-blocking master through a bounded pending queue flushed when the terminal
// takes more, so an agent that stops reading its input never stalls the session; input beyond
// the bound is dropped like a failed write. When the child ends, what it wrote is read to the end
// before the master is let go.
//
// Reading keeps to the mark the registry sets (allowOutputUntil): at the mark the session stops
// watching the master (no read armed, no timer) and the program blocks on its own writes until
// the mark moves. Output still waiting at the child's end is read under the same mark, so the
// exit is reported after it. While held at the mark with output waiting, the agent counts as
// running.
//
// Threads: `create` runs on the caller's queue (the registry's) and starts the child. Everything
// else lives on the session's own queue ("zelto.pty"): write, resize, terminate and
// allowOutputUntil hop onto it asynchronously; the getters and the replay wait on it (callers:
// the registry's queue only, so waits go one way). Callbacks run on the session's queue and must
// not wait on the session.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/agents/AgentAttention.h"
#include "host/agents/AgentTerminal.h"
#include "host/base/Clock.h"
#include "kit/base/Bytes.h"
#include "kit/base/Date.h"
#include "kit/base/Uuid.h"
#include "kit/models/Agents.h"

namespace zelto {

struct PTYSessionOptions {
    // The shell that runs the command as `<shell> -l -c <command>`; empty: the user's login shell.
    std::string shell{};
    std::shared_ptr<const Clock> clock = Clock::system();
    std::chrono::milliseconds statusInterval{1000};
    // From SIGTERM to SIGKILL in terminate().
    std::chrono::milliseconds killGrace{3000};
    // From a resize in the alternate screen to the redraw request.
    std::chrono::milliseconds redrawDelay{50};
    // Typed input waiting for the terminal beyond this is dropped.
    std::size_t pendingWriteLimit = 1024 * 1024;
};

class PTYSession final : public AgentTerminal, public std::enable_shared_from_this<PTYSession> {
public:
    static constexpr unsigned short kInitialRows = 40;
    static constexpr unsigned short kInitialColumns = 100;
    static constexpr std::size_t kReadSize = 65536;
    static constexpr std::size_t kPreviewWindow = 4096;

    // Opens the terminal and starts the command; its output and changes are reported through
    // `callbacks` from the first byte. Throws TerminalOpenError ("openpty failed: ...") or
    // ProcessError ("posix_spawn failed: ..." or the refusal of a bad environment key); nothing is
    // left running then.
    static std::shared_ptr<PTYSession> create(const Uuid& id, std::string displayName,
                                              std::string command, std::string workingDirectory,
                                              const std::map<std::string, std::string>& env,
                                              AgentAdapter adapter, Callbacks callbacks,
                                              PTYSessionOptions options = {});
    ~PTYSession() override;

    const std::string workingDirectory;
    const AgentAdapter adapter;
    const std::string& ttyName() const;
    int pid() const;

    // The text and a carriage return.
    void sendPrompt(const std::string& text) override;
    void write(Bytes data) override;
    // Values are clamped to 0...65535.
    void resize(std::int64_t cols, std::int64_t rows) override;
    // SIGTERM to the agent's process group, SIGKILL after the grace period if it has not ended.
    void terminate() override;

    // Every client sees the one terminal: nothing to count.
    void addSubscriber() override {}
    void removeSubscriber() override {}
    // A full-screen program that still runs redraws itself for everyone (Control-L); one that
    // has ended cannot, so its scrollback is replayed instead of leaving a blank terminal.
    Replay replayForSubscriber() override;
    // A running full-screen program's screen as the host keeps it, else the scrollback; the
    // program is never written to.
    Replay catchUpReplay() override;
    void allowOutputUntil(std::uint64_t position) override;

    AgentStatus status() override;
    Date lastActivity() override;
    Bytes scrollback();
    bool isAlternateScreen();
    // The child's wait status once it has been reaped (0 when it could not be waited for).
    std::optional<int> exitCode();
    // The last non-empty line of the latest output, without control sequences.
    std::optional<std::string> previewLine() override;
    std::int32_t processID() const override { return pid(); }
    // The working folder with "~" expanded.
    std::optional<std::string> folder() const override;
    // The terminal until the child has been reaped.
    std::optional<std::string> occupiedTerminal() override;

    // The user's shell from the password database, else "/bin/sh".
    static std::string loginShell();

    struct Impl;

private:
    PTYSession(const Uuid& id, std::string displayName, std::string command,
               std::string workingDirectory, AgentAdapter adapter);

    std::unique_ptr<Impl> impl_;
};

} // namespace zelto
