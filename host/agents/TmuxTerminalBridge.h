#pragma once
// The terminal bridge over tmux: every pane of the tmux server is a tab, reported as
// `terminalApp`. The panes' ttys are read from /proc, without starting tmux: the server is the
// process holding the listening socket at the server's path, and its panes are its children that
// carry a TMUX_PANE variable (a popup's program carries none), each on its pane's terminal. No
// socket there is no server and no tabs. Only where /proc cannot tell (the server or its
// children unreadable) does `list-panes -a` run. A tab's text from `capture-pane -p -J`
// (its trailing empty lines removed), and input goes in through `send-keys -H` as hexadecimal
// bytes, at most 1 KiB per run, so control bytes reach the pane untouched. Every run is an
// argument vector through ProcessRunner (no shell) with a 10 s limit. Without a tmux server there
// are no tabs: the listing is empty and every tty reads as the empty text, as for a closed tab.
//
// A refusal whose error output says "not allowed" is reported once per process through the OnError
// the bridge is made with, as "agent.automation", the one failure the user must act on.
//
// Threads: as TerminalBridge; the once-only flag is atomic.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/agents/TerminalBridge.h"
#include "host/base/ProcessRunner.h"

namespace zelto {

struct TmuxTerminalBridgeOptions {
    // The tmux program, by path or looked up on PATH.
    std::string program = "tmux";
    // The server's socket (`tmux -S`); none: the user's default server, as tmux finds it.
    std::optional<std::string> socketPath{};
    std::chrono::milliseconds timeout{10000};
    // How a child is run; tests put a fake here.
    std::function<ProcessResult(const ProcessRequest&)> run = ProcessRunner::run;
    // Whether the panes are read from the server's process; off, `list-panes` is asked (for a
    // fake `run` that stands in for the server).
    bool readServerProcess = true;
};

class TmuxTerminalBridge final : public TerminalBridge {
public:
    static constexpr std::size_t kMaxSendChunk = 1024;
    using Options = TmuxTerminalBridgeOptions;

    TmuxTerminalBridge(bool enabled, OnError onError, Options options = Options());

    bool isEnabled() const override { return enabled_; }
    std::map<std::string, TerminalKind> mapTerminals() override;
    std::optional<std::string> readContents(const std::string& tty, TerminalKind kind) override;
    void sendText(const std::string& tty, TerminalKind kind, const std::string& text,
                  bool submit) override;
    void sendRaw(const std::string& tty, TerminalKind kind, const Bytes& data) override;

    // The lines "<tty> <pane id>" of the pane listing, in order; lines without a "/dev/" tty are
    // left out.
    static std::vector<std::pair<std::string, std::string>> parsePanes(std::string_view output);
    // The pane's text without its trailing empty lines.
    static std::string trimTrailingEmptyLines(std::string_view text);
    // The inode of the listening socket bound to `path` in the text of /proc/net/unix.
    static std::optional<std::uint64_t> listeningSocketInode(std::string_view table,
                                                             std::string_view path);
    // The socket path tmux uses without -S: $TMUX's first field, else
    // ($TMUX_TMPDIR or /tmp)/tmux-<uid>/default.
    static std::string defaultSocketPath();

private:
    // The panes' ttys as the server's process shows them: an empty list when no server listens,
    // nullopt when /proc cannot tell.
    std::optional<std::vector<std::string>> panesFromServerProcess();
    // Runs tmux with the arguments: its output (one trailing line feed removed), or nullopt.
    std::optional<std::string> runTmux(std::vector<std::string> arguments);
    // The pane showing that tty: nullopt when tmux could not be asked, "" when no pane has it.
    std::optional<std::string> paneFor(const std::string& tty);
    void sendBytes(const std::string& tty, TerminalKind kind, std::string_view bytes);
    void reportAuthError();

    const bool enabled_;
    const OnError onError_;
    const Options options_;
    std::atomic<bool> authErrorReported_{false};
    std::atomic<bool> launchFailureLogged_{false};
    // The server process found last time, checked before it is taken again.
    std::atomic<std::int32_t> serverPID_{0};
};

} // namespace zelto
