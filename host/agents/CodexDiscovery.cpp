/*
 * Reads Codex session files. scan walks <home>/.codex/sessions depth first with an explicit stack
 * of folder listings and reads the head of each ".jsonl" file through sessionMeta. It keeps only
 * files whose first line names both a session id and a working folder, then sorts them newest
 * first and cuts them to `limit`. sessionMetaFromHead does the parsing on bytes alone, so it works
 * without a file.
 */
#include "host/agents/CodexDiscovery.h"

#include <algorithm>

#include "host/agents/SessionFiles.h"
#include "host/base/HostSupportPaths.h"
#include "kit/json/Json.h"

namespace zelto {

std::optional<CodexDiscovery::SessionMeta>
CodexDiscovery::sessionMetaFromHead(std::string_view head) {
    if (head.empty())
        return std::nullopt;
    // With no line feed, find gives npos and substr keeps all of head.
    const std::string_view line = head.substr(0, head.find('\n'));
    try {
        const JsonDocument doc = JsonDocument::parse(line);
        const JsonReader root = doc.reader();
        if (!root.isObject())
            return std::nullopt;
        const auto* payloadValue = root.member("payload", false);
        if (!payloadValue)
            return std::nullopt;
        const JsonReader payload(*payloadValue, &root, "payload");
        if (!payload.isObject())
            return std::nullopt;
        // An empty "session_id" is taken as it is: it does not fall back to "id".
        auto id = payload.stringMemberIfPresent("session_id");
        if (!id)
            id = payload.stringMemberIfPresent("id");
        const auto cwd = payload.stringMemberIfPresent("cwd");
        // Both values must be non-empty. An empty "session_id" therefore drops the file even when
        // "id" is set.
        if (!id || id->empty() || !cwd || cwd->empty())
            return std::nullopt;
        return SessionMeta{std::string(*id), std::string(*cwd)};
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

std::optional<CodexDiscovery::SessionMeta>
CodexDiscovery::sessionMeta(const std::filesystem::path& file) {
    const auto head = sessionfiles::readHead(file.string(), kHeadBytes, true);
    if (!head)
        return std::nullopt;
    return sessionMetaFromHead(*head);
}

std::vector<DiscoveredAgentSession> CodexDiscovery::scan(const std::filesystem::path& home,
                                                         std::size_t limit, std::size_t) {
    const std::string root = (home / ".codex" / "sessions").string();
    auto top = sessionfiles::listFolder(root, false);
    if (!top)
        return {};

    // Depth first, each folder's entries in order, a subfolder walked where it is met. Links to
    // folders are not followed, so a link back up the tree cannot loop.
    struct Level {
        std::string folder;
        std::vector<sessionfiles::FolderEntry> entries;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back({root, std::move(*top), 0});
    std::vector<DiscoveredAgentSession> sessions;
    while (!stack.empty()) {
        // `level` refers into `stack`, and it is not used after the push_back below, which may
        // move the elements.
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            stack.pop_back();
            continue;
        }
        // The entry is copied, not referenced, for the same reason: the vector it lives in may
        // move.
        const sessionfiles::FolderEntry entry = level.entries[level.next++];
        const std::string path = level.folder + "/" + entry.name;
        if (entry.isFolder) {
            if (entry.isSymbolicLink)
                continue;
            // A subfolder that cannot be listed is passed over, and the walk goes on.
            if (auto inner = sessionfiles::listFolder(path, false))
                stack.push_back({path, std::move(*inner), 0});
            continue;
        }
        if (!entry.name.ends_with(".jsonl"))
            continue;
        // The session id comes from the file's contents, not from its name.
        const auto meta = sessionMeta(path);
        if (!meta)
            continue;
        sessions.push_back(DiscoveredAgentSession{
            AgentTool::codex, meta->sessionID, meta->workingFolder, entry.modified, std::nullopt});
    }
    // The sort is stable, so equal dates keep the walk order.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const DiscoveredAgentSession& a, const DiscoveredAgentSession& b) {
                         return a.modified.secondsSince1970 > b.modified.secondsSince1970;
                     });
    if (sessions.size() > limit)
        sessions.resize(limit);
    return sessions;
}

std::vector<DiscoveredAgentSession> CodexDiscovery::scan(std::size_t limit,
                                                         std::size_t previewLimit) {
    return scan(HostSupportPaths::homeFolder(), limit, previewLimit);
}

} // namespace zelto
