/*
 * Turns discovered sessions into agent-list rows. merged joins both scans and works out each
 * session's canonical folder once. liveSets takes an external scan and gathers the resumed session
 * ids, and per tool the canonical folders its processes work in. descriptors then decides liveness
 * for each session, first by id and only then by folder. Folders whose session is resumed by id
 * are claimed before any row is built, so those folders light up no second session.
 */
#include "host/agents/DiscoveredSessionList.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zelto {

namespace {

// The tool is part of the key, so one folder used by two tools is claimed separately for each.
std::string projectKey(AgentTool tool, const std::string& canonicalFolder) {
    return std::string(rawValue(tool)) + "|" + canonicalFolder;
}

// Runs of spaces give no empty words: "a  b" gives ["a", "b"]. The `<=` lets the loop end cleanly
// on a trailing space or an empty text. Tabs stay inside words.
std::vector<std::string_view> wordsOf(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Strips any run of ' and " from both ends, matched or not, so both 'X' and "'X" give X. A word
// made only of quotes gives none.
std::optional<std::string> unquotedUuid(std::string_view word) {
    const auto first = word.find_first_not_of("'\"");
    if (first == std::string_view::npos)
        return std::nullopt;
    word = word.substr(first, word.find_last_not_of("'\"") - first + 1);
    if (!Uuid::parse(word))
        return std::nullopt;
    return std::string(word);
}

} // namespace

// Claude Code sessions go first, so on equal dates the stable sort keeps them ahead of Codex ones.
// canonicalFolders[i] belongs to sessions[i], and building it reads the disk.
DiscoveredSessions DiscoveredSessions::merged(std::vector<DiscoveredAgentSession> claude,
                                              std::vector<DiscoveredAgentSession> codex) {
    DiscoveredSessions out;
    out.sessions = std::move(claude);
    out.sessions.insert(out.sessions.end(), std::make_move_iterator(codex.begin()),
                        std::make_move_iterator(codex.end()));
    std::stable_sort(out.sessions.begin(), out.sessions.end(),
                     [](const DiscoveredAgentSession& a, const DiscoveredAgentSession& b) {
                         return a.modified.secondsSince1970 > b.modified.secondsSince1970;
                     });
    out.canonicalFolders.reserve(out.sessions.size());
    for (const auto& s : out.sessions)
        out.canonicalFolders.push_back(DiscoveredSessionList::canonicalFolder(s.projectPath));
    return out;
}

const std::set<std::string>& LiveAgentSets::projects(AgentTool tool) const {
    // The empty set is static so the returned reference stays valid after the call.
    static const std::set<std::string> kNone;
    const auto it = projectsByTool.find(tool);
    return it == projectsByTool.end() ? kNone : it->second;
}

std::vector<AgentDescriptor>
DiscoveredSessionList::descriptors(const DiscoveredSessions& discovered,
                                   const std::set<Uuid>& ptyIDs, const LiveAgentSets& live,
                                   Date now) {
    const auto& sessions = discovered.sessions;
    std::set<std::string> claimed;
    // A session a process resumes is that process's session, whatever is newer in its folder.
    if (!live.sessionIDs.empty())
        for (std::size_t i = 0; i < sessions.size(); ++i)
            if (live.sessionIDs.contains(sessions[i].sessionID))
                claimed.insert(projectKey(sessions[i].tool, discovered.canonicalFolders[i]));

    std::vector<AgentDescriptor> rows;
    rows.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& s = sessions[i];
        const Uuid id = sessionUuid(s.tool, s.sessionID);
        if (ptyIDs.contains(id))
            continue; // resumed by the host: listed once, as its own agent
        const std::string& folder = discovered.canonicalFolders[i];
        // A folder match only counts for the first unclaimed session of that tool and folder, the
        // newest, given the sort. With sessions A (newer) and B in /p and a process working in /p,
        // A is live and B exited. If a process resumes B, /p is claimed up front and A stays
        // exited.
        bool isLive = live.sessionIDs.contains(s.sessionID);
        if (!isLive && live.projects(s.tool).contains(folder))
            isLive = claimed.insert(projectKey(s.tool, folder)).second;
        AgentStatus status = AgentStatus::exited;
        // A session modified 150 s ago is idle, and one modified 30 s ago is running. A live
        // session whose date could not be read carries the distant past, so it is always idle.
        if (isLive)
            status = now.secondsSince1970 - s.modified.secondsSince1970 >= kIdleAfterSeconds
                         ? AgentStatus::idle
                         : AgentStatus::running;

        AgentDescriptor d;
        d.id = id;
        d.kind = AgentKind::claudeCode;
        // For example, a project path "/home/me/web" yields a name ending in "web".
        d.name = std::string(label(s.tool)) + std::string(kAgentRowDash) +
                 lastPathComponent(s.projectPath);
        d.detail = "session " + s.sessionID + std::string(kAgentRowDash) + s.projectPath;
        d.status = status;
        d.lastActivity = s.modified;
        d.preview = s.preview;
        d.tool = s.tool;
        d.projectPath = s.projectPath;
        rows.push_back(std::move(d));
    }
    return rows;
}

std::vector<std::int32_t>
DiscoveredSessionList::livePIDs(const std::vector<ExternalAgent>& agents) {
    std::vector<std::int32_t> pids;
    for (const auto& agent : agents)
        if (agent.pid >= 1 && inferAgentTool(agent.name))
            pids.push_back(agent.pid);
    return pids;
}

LiveAgentSets
DiscoveredSessionList::liveSets(const std::vector<ExternalAgent>& agents,
                                const std::map<std::int32_t, std::string>& folderByPID) {
    LiveAgentSets live;
    for (const auto& agent : agents) {
        if (agent.pid < 1)
            continue;
        const auto tool = inferAgentTool(agent.name);
        if (!tool)
            continue;
        // An agent missing from folderByPID still adds any session id it resumes.
        if (auto folder = folderByPID.find(agent.pid); folder != folderByPID.end())
            live.projectsByTool[*tool].insert(canonicalFolder(folder->second));
        if (auto id = resumedSessionID(agent.command))
            live.sessionIDs.insert(std::move(*id));
    }
    return live;
}

// The spaced flags are tried over the whole line before the joined form, so "--resume=X -r Y"
// gives Y. A flag followed by a non-UUID is passed over, and the search goes on.
std::optional<std::string> DiscoveredSessionList::resumedSessionID(std::string_view commandLine) {
    const auto words = wordsOf(commandLine);
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--resume" || words[i] == "-r" || words[i] == "--continue")
            if (auto id = unquotedUuid(words[i + 1]))
                return id;
    constexpr std::string_view kJoined = "--resume=";
    for (const auto word : words)
        if (word.starts_with(kJoined))
            if (auto id = unquotedUuid(word.substr(kJoined.size())))
                return id;
    return std::nullopt;
}

Uuid DiscoveredSessionList::sessionUuid(AgentTool tool, const std::string& sessionID) {
    if (auto id = Uuid::parse(sessionID))
        return *id;
    // The same non-UUID id always maps to the same row id.
    return Uuid::stable(std::string(rawValue(tool)) + ":" + sessionID);
}

std::string DiscoveredSessionList::canonicalFolder(std::string_view path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // When the canonical form cannot be worked out, the lexical form is used, with symbolic links
    // left unresolved.
    fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
    if (ec)
        canonical = fs::path(path).lexically_normal();
    std::string text = canonical.string();
    // A lone "/" is kept, and "/a/b/" becomes "/a/b".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string DiscoveredSessionList::lastPathComponent(std::string_view path) {
    if (path.empty())
        return "";
    // "/a/b//" gives "b", "///" gives "/", and "name" with no slash gives "name".
    const std::size_t lastKept = path.find_last_not_of('/');
    if (lastKept == std::string_view::npos)
        return "/";
    path = path.substr(0, lastKept + 1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace zelto
