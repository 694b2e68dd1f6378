#pragma once
// One agent session recorded on disk by a coding tool (Claude Code, Codex): which tool wrote it,
// the tool's id of the session, the folder it worked in, when its file last changed and a short
// preview. The registry lists these beside the agents it runs.
//
// Threads: a plain value, copied between the registry's disk reader and its queue.
#include <optional>
#include <string>

#include "kit/base/Date.h"
#include "kit/models/Agents.h"

namespace zelto {

// The date given to a file whose modification date cannot be read, so it sorts after every real
// one: 0001-01-01 00:00:00 UTC, the date clients already know as "long ago".
inline constexpr Date kDistantPast{-62135769600.0};

struct DiscoveredAgentSession {
    AgentTool tool = AgentTool::claude;
    std::string sessionID;
    std::string projectPath;
    Date modified = kDistantPast;
    std::optional<std::string> preview = std::nullopt;

    friend bool operator==(const DiscoveredAgentSession&, const DiscoveredAgentSession&) = default;
};

} // namespace zelto
