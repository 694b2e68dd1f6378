#pragma once
// The Codex sessions recorded as JSON-lines files anywhere below ~/.codex/sessions. Only a file's
// first line is read (at most 64 KiB of it): an object whose "payload" names the session
// ("session_id", else "id") and its working folder ("cwd"). A scan lists them newest first; Codex
// sessions carry no preview.
//
// Every failure is silent: a missing sessions folder gives no sessions, a file that cannot be
// read or lacks either name is left out, a date that cannot be read sorts last.
//
// Threads: static functions with no shared state, run on the caller's queue (the agent
// registry's); they block it while they walk the disk.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/agents/DiscoveredAgentSession.h"

namespace zelto {

class CodexDiscovery {
public:
    static constexpr std::size_t kHeadBytes = 65536;

    struct SessionMeta {
        std::string sessionID;
        std::string workingFolder;
        friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
    };

    // Every "*.jsonl" file below <home>/.codex/sessions, hidden files and folders left out,
    // symbolic links to folders not followed; newest first (a stable sort: equal dates keep the
    // walk order, each folder's entries by name), at most `limit`. The preview limit has no
    // effect.
    static std::vector<DiscoveredAgentSession> scan(const std::filesystem::path& home,
                                                    std::size_t limit, std::size_t previewLimit);
    // The same for the user's home folder.
    static std::vector<DiscoveredAgentSession> scan(std::size_t limit, std::size_t previewLimit);

    // The session id and working folder of one file, from its first line.
    static std::optional<SessionMeta> sessionMeta(const std::filesystem::path& file);
    // The same from the first bytes of a file: the line before the first line feed (all of the
    // bytes without one).
    static std::optional<SessionMeta> sessionMetaFromHead(std::string_view head);
};

} // namespace zelto
