#pragma once
// The Claude Code conversations recorded under ~/.claude/projects: one subfolder per project
// (named after the project's path with "/" and every other character that is not a letter or a
// digit written as "-"), one transcript "<session id>.jsonl" of JSON lines per conversation. A scan
// lists them newest first with their project folder, modification date and, for the newest few, a
// one-line preview taken from the last 64 KiB of the transcript.
//
// Every failure is silent: a missing projects folder gives no sessions, an unreadable subfolder
// is passed over, a date that cannot be read sorts last, a transcript that cannot be read gives no
// preview. Nothing is cached between scans.
//
// Threads: static functions with no shared state, run on the caller's queue (the agent
// registry's); they block it while they read the disk.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/Date.h"

namespace zelto {

struct DiscoveredClaudeSession {
    // The transcript's file name without ".jsonl", as on disk.
    std::string sessionID;
    std::string projectPath;
    Date modified;
    std::optional<std::string> preview = std::nullopt;

    friend bool operator==(const DiscoveredClaudeSession&,
                           const DiscoveredClaudeSession&) = default;
};

class ClaudeCodeDiscovery {
public:
    static constexpr std::size_t kTailBytes = 65536;
    static constexpr std::size_t kPreviewLength = 160;
    // Nested folder levels a project path is searched through.
    static constexpr int kMaxDepth = 63;
    // Folders one project path search lists at most; a search that would list more gives up.
    static constexpr std::size_t kMaxListings = 4096;

    // One entry of a folder, as the project-path search sees it.
    struct Entry {
        std::string name;
        bool isFolder = false;
    };
    // The entries of a folder ("/" for the root); empty when it does not exist.
    using ListFolder = std::function<std::vector<Entry>(const std::string& folder)>;

    // The sessions below <home>/.claude/projects, newest first (a stable sort: equal dates keep
    // the listing order, subfolders and files by name), at most `limit`, the first
    // `previewLimit` with their preview.
    static std::vector<DiscoveredClaudeSession> scan(const std::filesystem::path& home,
                                                     std::size_t limit, std::size_t previewLimit);
    // The same for the user's home folder.
    static std::vector<DiscoveredClaudeSession> scan(std::size_t limit, std::size_t previewLimit);

    // The project path a subfolder name stands for. After one leading "-", the name is matched
    // against the entries that really exist, folder by folder from "/", each entry's name taken
    // literally or with every character other than an ASCII letter or digit written as "-"; the
    // shortest entry that leads to a full match wins. When nothing matches, or no match is found
    // within kMaxListings folder listings, every "-" is read as "/".
    static std::string decodeProjectPath(std::string_view name, const ListFolder& list);
    // The same against the real file system.
    static std::string decodeProjectPath(std::string_view name);
    // A name as the tool writes it into a project folder name: ASCII letters and digits kept,
    // every other character (counted in UTF-16 units, as the tool counts them) written as "-".
    static std::string encodedName(std::string_view name);

    // The preview of the transcript named after the session in the first subfolder of the
    // projects folder that holds one; the project path plays no part in the search.
    static std::optional<std::string> preview(const std::string& sessionID,
                                              const std::filesystem::path& projectsFolder);
    // The preview of one transcript, from its last 64 KiB.
    static std::optional<std::string> preview(const std::filesystem::path& transcript);
    // The preview of a transcript's tail: the latest summary, else the first user text; trimmed,
    // at most 160 characters and "…", line feeds as spaces. None when the bytes are not UTF-8 as a
    // whole (a window that begins inside a character) or hold neither.
    static std::optional<std::string> previewFromTail(std::string_view bytes);
};

} // namespace zelto
