#pragma once
// The agents and local web services the host knows, how a terminal agent is started, and the
// agent commands and events exchanged with clients. Plain values and pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/json/Json.h"

namespace zelto {

// How an agent is reached; independent of its tool.
enum class AgentKind { pty, claudeCode, guiApp, httpService, externalTerminal };
ZELTO_STRING_ENUM(AgentKind, pty, claudeCode, guiApp, httpService, externalTerminal)

enum class AgentStatus { running, idle, waitingInput, exited, error };
ZELTO_STRING_ENUM(AgentStatus, running, idle, waitingInput, exited, error)

// Which coding tool an agent is. Reading is lenient: any string that is not exactly a case name
// reads as `other` (only a non-string fails). allCases<AgentTool>() lists the declared order.
enum class AgentTool { claude, codex, opencode, other };
ZELTO_STRING_ENUM(AgentTool, claude, codex, opencode, other)
inline void readJson(const JsonReader& r, AgentTool& out) {
    out = fromRawValue<AgentTool>(r.string()).value_or(AgentTool::other);
}

// The display label: "Claude Code", "Codex", "OpenCode", "Agent".
std::string_view label(AgentTool tool);
// Guesses the tool from a command line or a name (full Unicode lower-casing, then "opencode",
// "claude", "codex" in that order); never `other`.
std::optional<AgentTool> inferAgentTool(std::string_view commandOrName);

// Joins the parts of an agent row's name or detail ("Claude Code — project").
inline constexpr std::string_view kAgentRowDash = " \xE2\x80\x94 ";

// One row of the agent list; identified by `id`.
struct AgentDescriptor {
    Uuid id;
    AgentKind kind = AgentKind::pty;
    std::string name;
    std::string detail;
    AgentStatus status = AgentStatus::idle;
    std::optional<std::int32_t> pid = std::nullopt;
    std::optional<Url> url = std::nullopt;
    std::optional<std::string> bundleID = std::nullopt;
    std::optional<Date> lastActivity = std::nullopt;
    std::optional<std::string> preview = std::nullopt;
    std::optional<AgentTool> tool = std::nullopt;
    std::optional<std::string> projectPath = std::nullopt;
};
ZELTO_RECORD(AgentDescriptor, id, kind, name, detail, status, pid, url, bundleID, lastActivity,
             preview, tool, projectPath)

// How to start a terminal agent; the trust store keeps recent ones, one entry per equal value.
struct AgentSpawnConfig {
    std::string displayName;
    std::string command;
    std::string workingDirectory;
    std::map<std::string, std::string> env;

    // A short, never empty, label for a shell command line: the program's file name (at most 40
    // characters) when the command starts with a program after any "env" and variable
    // assignments; otherwise the trimmed command, cut to 31 characters and "…" beyond 32;
    // "Shell" for a blank command. Characters are user-perceived characters.
    static std::string shortLabel(std::string_view command);
};
ZELTO_RECORD(AgentSpawnConfig, displayName, command, workingDirectory, env)

// One local listening web service. Its identity is "<processName>:<port>"; equality compares all
// five fields.
struct ServiceDescriptor {
    std::uint16_t port = 0;
    std::string processName;
    std::int32_t pid = 0;
    std::optional<std::string> title = std::nullopt;
    bool loopbackOnly = false;

    std::string id() const { return processName + ":" + std::to_string(port); }
};
ZELTO_RECORD(ServiceDescriptor, port, processName, pid, title, loopbackOnly)

// What a client asks of the host's agents (control message `agentCommand`).
struct AgentCommand {
    struct Spawn {
        AgentSpawnConfig config;
    };
    struct AdoptClaudeSession {
        std::string sessionID;
        std::string projectPath;
    };
    struct Kill {
        Uuid id;
    };
    struct Prompt {
        Uuid id;
        std::string text;
    };
    struct Write {
        Uuid id;
        Bytes data;
    };
    struct Subscribe {
        Uuid id;
    };
    struct Unsubscribe {
        Uuid id;
    };
    struct ResizePTY {
        Uuid id;
        std::int64_t cols;
        std::int64_t rows;
    };
    std::variant<Spawn, AdoptClaudeSession, Kill, Prompt, Write, Subscribe, Unsubscribe, ResizePTY>
        value;
};
ZELTO_CASE_UNLABELLED(AgentCommand::Spawn, "spawn", config)
ZELTO_CASE(AgentCommand::AdoptClaudeSession, "adoptClaudeSession", sessionID, projectPath)
ZELTO_CASE(AgentCommand::Kill, "kill", id)
ZELTO_CASE(AgentCommand::Prompt, "prompt", id, text)
ZELTO_CASE(AgentCommand::Write, "write", id, data)
ZELTO_CASE(AgentCommand::Subscribe, "subscribe", id)
ZELTO_CASE(AgentCommand::Unsubscribe, "unsubscribe", id)
ZELTO_CASE(AgentCommand::ResizePTY, "resizePTY", id, cols, rows)
ZELTO_PAYLOAD_ENUM(AgentCommand)

// What the host tells its clients about its agents (control message `agentEvent`).
struct AgentEvent {
    // An agent was added or changed; its whole current descriptor.
    struct Updated {
        AgentDescriptor descriptor;
    };
    struct Removed {
        Uuid id;
    };
    struct Attention {
        Uuid id;
        std::string title;
        std::string body;
    };
    std::variant<Updated, Removed, Attention> value;
};
ZELTO_CASE_UNLABELLED(AgentEvent::Updated, "updated", descriptor)
ZELTO_CASE(AgentEvent::Removed, "removed", id)
ZELTO_CASE(AgentEvent::Attention, "attention", id, title, body)
ZELTO_PAYLOAD_ENUM(AgentEvent)

} // namespace zelto
