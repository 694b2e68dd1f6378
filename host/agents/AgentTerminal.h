#pragma once
// A terminal an agent runs in, as the registry sees it: one the host started on a pseudo-terminal
// (PTYSession) or a tab outside the host it took over (BridgedTerminalSession). The registry
// types into it, resizes and stops it, counts the clients watching it, reads its state for the
// agent list, and hears its output, status changes and attention through the one set of callbacks
// the terminal is made with.
//
// Threads: every call comes from the registry's queue ("zelto.agents"). Input, resizing, stopping,
// the output mark and the watcher count return at once (the work hops onto the terminal's own
// queue), except a bridged tab's input, which is typed through the terminal bridge before the
// call returns. The getters and the replay wait briefly on the terminal's queue or lock.
// Callbacks run on the terminal's queue and must not wait on the terminal.
//
// Output keeps to its watchers: a terminal hands on output only up to the position it was last
// allowed (`allowOutputUntil`, counted in bytes handed to onOutput since it started), so a
// program that prints faster than its watchers' links carry waits on its own writes, as behind a
// remote shell's channel window. It starts allowed kInitialOutputAllowance bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/base/Bytes.h"
#include "kit/base/Date.h"
#include "kit/base/Uuid.h"
#include "kit/models/Agents.h"

namespace zelto {

struct AgentTerminalCallbacks {
    // Every chunk of output, after the status change it caused.
    std::function<void(const Bytes& chunk)> onOutput;
    std::function<void(AgentStatus status)> onStatusChange;
    // The display name and the message ("finished" once a program the host started has ended).
    std::function<void(const std::string& title, const std::string& message)> onAttention;
};

// What a client that subscribes is sent first, and how far into the output it reaches.
struct TerminalReplay {
    // The scrollback; empty when there is none, or when a running full-screen program was asked
    // to redraw itself for every watcher instead.
    Bytes bytes;
    // The bytes handed to onOutput before the replay was taken: output from there on is new to
    // the subscriber, output before it is in the replay (or superseded by the redraw).
    std::uint64_t end = 0;
};

class AgentTerminal {
public:
    using Callbacks = AgentTerminalCallbacks;
    using Replay = TerminalReplay;

    // What a terminal may hand on before it is first told how far it may go.
    static constexpr std::uint64_t kInitialOutputAllowance = 256 * 1024;

    virtual ~AgentTerminal() = default;

    AgentTerminal(const AgentTerminal&) = delete;
    AgentTerminal& operator=(const AgentTerminal&) = delete;

    const Uuid id;
    const std::string displayName;
    const std::string command;

    // Types the text and Return.
    virtual void sendPrompt(const std::string& text) = 0;
    // Sends the bytes as terminal input, control bytes included.
    virtual void write(Bytes data) = 0;
    // Values are clamped to 0...65535; a tab outside the host keeps its terminal's size.
    virtual void resize(std::int64_t cols, std::int64_t rows) = 0;
    virtual void terminate() = 0;

    // One call per client that starts or stops watching the terminal.
    virtual void addSubscriber() = 0;
    virtual void removeSubscriber() = 0;
    // What a client that subscribes is sent first: the scrollback, or nothing when a running
    // full-screen program is instead asked to redraw itself for every watcher.
    virtual Replay replayForSubscriber() = 0;
    // What a watcher that fell behind is sent to bring it to the current screen: the scrollback,
    // or what a running full-screen program shows now, as the host keeps it. Unlike
    // replayForSubscriber it never writes into the program. The default is the subscriber's
    // replay, for terminals that keep no screen of their own.
    virtual Replay catchUpReplay() { return replayForSubscriber(); }
    // Lets the terminal hand on output until `position` bytes have been handed on in all; it
    // reads no further until a later call moves the mark (which may also move it back). A tab
    // the host only looks at cannot be held back and ignores it.
    virtual void allowOutputUntil(std::uint64_t position) = 0;

    virtual AgentStatus status() = 0;
    virtual Date lastActivity() = 0;
    // The last non-empty line of the recent output, without control sequences.
    virtual std::optional<std::string> previewLine() = 0;
    virtual std::int32_t processID() const = 0;
    // The folder the agent works in, when known.
    virtual std::optional<std::string> folder() const = 0;
    // The terminal device the agent's program still runs on; none once the program has ended.
    virtual std::optional<std::string> occupiedTerminal() = 0;

protected:
    AgentTerminal(const Uuid& id, std::string displayName, std::string command)
        : id(id), displayName(std::move(displayName)), command(std::move(command)) {}
};

} // namespace zelto
