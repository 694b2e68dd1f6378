#pragma once
// The agent-list rows of the sessions found on disk, and which of them are live. A session is
// live while an agent process of its tool resumes it (its id on the process's command line) or,
// failing that, works in its project folder, where only the newest session not claimed by a
// resuming process counts: so one running agent never lights up every old session of its folder.
// A live session is `running` until its file has been quiet for 120 s, then `idle`; every other
// session is `exited`. Folders are compared in canonical form (symbolic links resolved, "." and
// ".." removed).
//
// Threads: plain functions, run on the agent registry's queue.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/agents/DiscoveredAgentSession.h"
#include "kit/base/Date.h"
#include "kit/base/Uuid.h"
#include "kit/models/AgentCatalog.h"
#include "kit/models/Agents.h"

namespace zelto {

// The sessions of the last discovery refresh, newest first, each with the canonical form of its
// project folder (worked out once per refresh, not on every list rebuild).
struct DiscoveredSessions {
    std::vector<DiscoveredAgentSession> sessions;
    std::vector<std::string> canonicalFolders;

    // Claude Code sessions first, then Codex ones, sorted newest first by a stable sort.
    static DiscoveredSessions merged(std::vector<DiscoveredAgentSession> claude,
                                     std::vector<DiscoveredAgentSession> codex);
};

// What the last external scan tells about live sessions: the session ids agent processes resume,
// and per tool the canonical folders its processes work in.
struct LiveAgentSets {
    std::set<std::string> sessionIDs;
    std::map<AgentTool, std::set<std::string>> projectsByTool;

    // The tool's folders, empty when it has none.
    const std::set<std::string>& projects(AgentTool tool) const;
};

class DiscoveredSessionList {
public:
    static constexpr double kIdleAfterSeconds = 120;

    // The rows of the sessions, in their order, leaving out those the host runs itself (their id
    // is one of `ptyIDs`).
    static std::vector<AgentDescriptor> descriptors(const DiscoveredSessions& discovered,
                                                    const std::set<Uuid>& ptyIDs,
                                                    const LiveAgentSets& live, Date now);

    // The agents of an external scan that count: those with a process id of 1 or more whose name
    // names a tool.
    static std::vector<std::int32_t> livePIDs(const std::vector<ExternalAgent>& agents);
    // The live sets from the agents of an external scan that count: the working folders found
    // for their processes, and the session ids their command lines resume.
    static LiveAgentSets liveSets(const std::vector<ExternalAgent>& agents,
                                  const std::map<std::int32_t, std::string>& folderByPID);

    // The Claude Code session a command line resumes: the word after "--resume", "-r" or
    // "--continue", else the text after "--resume=", with quotes removed from both ends, when
    // it is a UUID (kept as written). Words are separated by spaces only.
    static std::optional<std::string> resumedSessionID(std::string_view commandLine);

    // The session's row id: its own id when that is a UUID, else the stable UUID of
    // "<tool>:<session id>".
    static Uuid sessionUuid(AgentTool tool, const std::string& sessionID);

    // The folder with every symbolic link resolved and "." and ".." removed, without a trailing
    // "/"; a path that does not exist (in part) is resolved as far as it exists.
    static std::string canonicalFolder(std::string_view path);
    // The last component of a path, trailing "/" ignored; "/" for the root, "" for "".
    static std::string lastPathComponent(std::string_view path);
};

} // namespace zelto
