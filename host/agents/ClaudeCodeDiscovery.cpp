/*
 * Finds Claude Code transcripts, works out which project path each project subfolder name stands
 * for, and builds one-line previews. scan lists the projects folder and keeps each transcript
 * whose stem parses as a UUID. It decodes each project's name at most once, through resolve, using
 * a folder-listing cache that lives for that one scan. It then sorts the sessions newest first and
 * cuts them to `limit`. Last, it fills previews for the first `previewLimit` sessions by looking
 * for each session id's transcript in every subfolder. previewFromTail reads the transcript's tail
 * line by line, keeping the last summary and the first user text.
 */
#include "host/agents/ClaudeCodeDiscovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "host/agents/SessionFiles.h"
#include "host/base/HostSupportPaths.h"
#include "kit/base/TextHelpers.h"
#include "kit/base/Utf8.h"
#include "kit/base/Uuid.h"
#include "kit/json/Json.h"

namespace zelto {

namespace {

// Used both to pick transcript files and strip their stem in scan, and to rebuild a transcript's
// file name from a session id in previewInProjects.
constexpr std::string_view kExtension = ".jsonl";

// `listings` counts down the folders the search may still list: several entries can fit the front
// of a name at every level ("a" and "a-a" both fit "a-a-a-…", and links to "." put them in every
// folder below), and trying every way down would list folders without end.
std::optional<std::string> resolve(const std::string& base, std::string_view rest, int depth,
                                   const ClaudeCodeDiscovery::ListFolder& list,
                                   std::size_t& listings) {
    if (depth > ClaudeCodeDiscovery::kMaxDepth || listings == 0)
        return std::nullopt;
    // Also reached when the name ends in a separator after a match: with rest "a-" and entry "a",
    // the recursion gets "" and the path so far is the answer. An empty base only happens for an
    // empty name, which gives none, so the caller falls back to "/".
    if (rest.empty())
        return base.empty() ? std::nullopt : std::optional<std::string>(base);
    // The budget is spent before listing, and it is shared by every branch of the search, so
    // listings made on a dead branch count against later branches.
    --listings;

    // An entry can stand for the front of `rest` when its name, taken literally or encoded,
    // is all of it or is followed by a separator.
    const auto fits = [&](std::string_view key) {
        // With rest "a-b", the key "a" fits and so does "a-b", but "ab" does not; an empty key
        // never fits, so an entry whose encoded form is empty cannot match.
        return !key.empty() && rest.starts_with(key) &&
               (rest.size() == key.size() || rest[key.size()] == '-');
    };
    struct Candidate {
        ClaudeCodeDiscovery::Entry entry;
        std::size_t consumed;
        bool literal;
    };
    std::vector<Candidate> candidates;
    // The root is listed as "/" while base stays "", so the paths built below read "/name" and
    // never "//name".
    for (auto& entry : list(base.empty() ? "/" : base)) {
        // A literal fit is taken first, so an entry is never added twice. A name like "my.app"
        // fits literally only if the folder name itself contains "my.app".
        if (fits(entry.name)) {
            const std::size_t consumed = entry.name.size();
            candidates.push_back({std::move(entry), consumed, true});
        } else if (const std::string encoded = ClaudeCodeDiscovery::encodedName(entry.name);
                   fits(encoded)) {
            candidates.push_back({std::move(entry), encoded.size(), false});
        }
    }
    // Shortest first, so "web" is tried before "web-app"; among names written alike, the one
    // spelled exactly as in the folder name.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         if (a.consumed != b.consumed)
                             return a.consumed < b.consumed;
                         // On equal length, a literal match goes before an encoded one; the stable
                         // sort keeps the listing order for the rest.
                         return a.literal && !b.literal;
                     });
    for (const auto& c : candidates) {
        std::string path = base + "/" + c.entry.name;
        // A full match is accepted even when the entry is a file, since nothing remains to descend
        // into.
        if (c.consumed == rest.size())
            return path;
        if (!c.entry.isFolder)
            continue;
        // The +1 skips the "-" that separates this entry from the rest. The first full match in
        // shortest-first, depth-first order is returned, and later candidates are not tried.
        if (auto found = resolve(path, rest.substr(c.consumed + 1), depth + 1, list, listings))
            return found;
    }
    return std::nullopt;
}

// The first user text of a "user" line: its message's content when that is a text, else the
// first text item of a content list made only of objects.
std::optional<std::string> userText(const JsonReader& line) {
    // Each step (message, an object, content) must be present and of the right kind, or the line
    // yields no text.
    const auto* message = line.member("message", false);
    if (!message)
        return std::nullopt;
    const JsonReader m(*message, &line, "message");
    if (!m.isObject())
        return std::nullopt;
    const auto* content = m.member("content", false);
    if (!content)
        return std::nullopt;
    const JsonReader c(*content, &m, "content");
    if (c.isString()) {
        // An empty string content gives none outright rather than falling through to the list
        // case.
        if (auto text = c.string(); !text.empty())
            return std::string(text);
        return std::nullopt;
    }
    if (!c.isArray())
        return std::nullopt;
    const std::size_t n = c.arraySize();
    // The whole list is rejected if any element is not an object, even when it also holds a text
    // item.
    for (std::size_t i = 0; i < n; ++i)
        if (!c.element(i).isObject())
            return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        const JsonReader item = c.element(i);
        // Items of another type are skipped, and so are text items with empty text; the search
        // goes on to later items.
        if (item.stringMemberIfPresent("type") != "text")
            continue;
        if (auto text = item.stringMemberIfPresent("text"); text && !text->empty())
            return std::string(*text);
    }
    return std::nullopt;
}

// Subfolders are tried in listing order, and the first that holds "<id>.jsonl" decides. If that
// transcript gives no preview, no further subfolder is tried. A failed listing gives none.
std::optional<std::string>
previewInProjects(const std::string& sessionID, const std::filesystem::path& projectsFolder,
                  const std::optional<std::vector<sessionfiles::FolderEntry>>& projects) {
    if (!projects)
        return std::nullopt;
    for (const auto& project : *projects) {
        const auto transcript =
            projectsFolder / project.name / (sessionID + std::string(kExtension));
        struct stat st {};
        if (::stat(transcript.c_str(), &st) == 0)
            return ClaudeCodeDiscovery::preview(transcript);
    }
    return std::nullopt;
}

} // namespace

// Each ASCII byte maps to one output character. A valid 2- or 3-byte character becomes "-", and a
// 4-byte one "--". A lone byte, such as 0x80, or a character cut off by the end of the name
// becomes one "-" per byte. For example, "é" gives "-" and a 4-byte emoji gives "--".
std::string ClaudeCodeDiscovery::encodedName(std::string_view name) {
    std::string out;
    // The output is never longer than the input (1→1, 2→1, 3→1, 4→2 bytes), so this one
    // reservation is enough.
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x80) {
            const bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                               (byte >= 'A' && byte <= 'Z');
            out.push_back(alnum ? static_cast<char>(byte) : '-');
            ++i;
            continue;
        }
        // The length comes from the lead byte alone; a continuation byte (0x80–0xBF) gets length 1
        // and falls to the per-byte branch.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length > 1 && i + length <= name.size() && isValidUtf8(name.substr(i, length))) {
            // A character beyond the basic plane takes two UTF-16 units.
            out.append(length == 4 ? "--" : "-");
            i += length;
        } else {
            out.push_back('-'); // a byte that is not part of a character
            ++i;
        }
    }
    return out;
}

// The dropped "-" is the encoded root slash. For example, "-home-me-my-app" with a folder "my-app"
// in /home/me gives "/home/me/my-app". If a folder /home/me/my also existed, that shorter entry
// would be tried first; its branch only wins if "app" exists inside it. With no match at all, the
// result is "/home/me/my/app".
std::string ClaudeCodeDiscovery::decodeProjectPath(std::string_view name, const ListFolder& list) {
    if (name.starts_with('-'))
        name.remove_prefix(1);
    // Each decode gets a fresh budget; in scan, only the listings themselves are shared, through
    // the cache.
    std::size_t listings = kMaxListings;
    if (auto found = resolve("", name, 0, list, listings))
        return *found;
    std::string path = "/";
    path += name;
    std::replace(path.begin() + 1, path.end(), '-', '/');
    return path;
}

namespace {
// Adapts the shared folder listing to Entry. A folder that cannot be listed gives an empty vector,
// as ListFolder requires.
std::vector<ClaudeCodeDiscovery::Entry> listRealFolder(const std::string& folder) {
    std::vector<ClaudeCodeDiscovery::Entry> out;
    if (auto entries = sessionfiles::listFolder(folder, true))
        for (auto& e : *entries)
            out.push_back({std::move(e.name), e.isFolder});
    return out;
}
} // namespace

std::string ClaudeCodeDiscovery::decodeProjectPath(std::string_view name) {
    return decodeProjectPath(name, listRealFolder);
}

std::vector<DiscoveredClaudeSession> ClaudeCodeDiscovery::scan(const std::filesystem::path& home,
                                                               std::size_t limit,
                                                               std::size_t previewLimit) {
    const auto projectsFolder = home / ".claude" / "projects";
    const auto projects = sessionfiles::listFolder(projectsFolder.string(), false);
    if (!projects)
        return {};

    // Project folders usually share their first levels (/home/<user>/...): each folder is
    // listed once per scan.
    std::map<std::string, std::vector<Entry>> listed;
    // The lambda returns a copy of the cached vector, which matters because resolve moves entries
    // out of what it receives. Empty results are cached too, so a missing folder is not listed
    // again.
    const ListFolder cachedList = [&listed](const std::string& folder) {
        auto it = listed.find(folder);
        if (it == listed.end())
            it = listed.emplace(folder, listRealFolder(folder)).first;
        return it->second;
    };

    std::vector<DiscoveredClaudeSession> sessions;
    for (const auto& project : *projects) {
        // A project subfolder that cannot be listed contributes no sessions.
        const auto files = sessionfiles::listFolder((projectsFolder / project.name).string(), true);
        if (!files)
            continue;
        std::optional<std::string> projectPath;
        for (const auto& file : *files) {
            if (file.isFolder || !file.name.ends_with(kExtension))
                continue;
            const std::string_view stem =
                std::string_view(file.name).substr(0, file.name.size() - kExtension.size());
            if (!Uuid::parse(stem))
                continue;
            // Decoding is lazy: a project with no valid transcript costs no listings, and the
            // others are decoded once, however many sessions they hold.
            if (!projectPath)
                projectPath = decodeProjectPath(project.name, cachedList);
            sessions.push_back({std::string(stem), *projectPath, file.modified, std::nullopt});
        }
    }
    // The sort comes before the cut, so `limit` keeps the newest sessions overall. A limit of 0
    // gives an empty result, and no preview work is done.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const DiscoveredClaudeSession& a, const DiscoveredClaudeSession& b) {
                         return a.modified.secondsSince1970 > b.modified.secondsSince1970;
                     });
    if (sessions.size() > limit)
        sessions.resize(limit);

    if (previewLimit > 0 && !sessions.empty()) {
        // The projects folder is listed once for all previews rather than once per session. Each
        // search goes by session id only, not by the session's own project.
        const auto all = sessionfiles::listFolder(projectsFolder.string(), true);
        for (std::size_t i = 0; i < std::min(previewLimit, sessions.size()); ++i)
            sessions[i].preview = previewInProjects(sessions[i].sessionID, projectsFolder, all);
    }
    return sessions;
}

std::vector<DiscoveredClaudeSession> ClaudeCodeDiscovery::scan(std::size_t limit,
                                                               std::size_t previewLimit) {
    return scan(HostSupportPaths::homeFolder(), limit, previewLimit);
}

std::optional<std::string>
ClaudeCodeDiscovery::preview(const std::string& sessionID,
                             const std::filesystem::path& projectsFolder) {
    return previewInProjects(sessionID, projectsFolder,
                             sessionfiles::listFolder(projectsFolder.string(), true));
}

std::optional<std::string> ClaudeCodeDiscovery::preview(const std::filesystem::path& transcript) {
    // A tail that cannot be read gives no preview.
    const auto tail = sessionfiles::readTail(transcript.string(), kTailBytes);
    if (!tail)
        return std::nullopt;
    return previewFromTail(*tail);
}

std::optional<std::string> ClaudeCodeDiscovery::previewFromTail(std::string_view bytes) {
    // Validity is checked over the whole window, so a tail that starts inside a multi-byte
    // character drops the preview entirely.
    if (!isValidUtf8(bytes))
        return std::nullopt;
    std::optional<std::string> summary;
    std::optional<std::string> user;
    std::size_t start = 0;
    // A last line without a final "\n" is still read, and empty lines (such as after a trailing
    // "\n") are skipped.
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        const std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        try {
            const JsonDocument doc = JsonDocument::parse(line);
            const JsonReader r = doc.reader();
            if (!r.isObject())
                continue;
            const auto type = r.stringMemberIfPresent("type");
            // Each later summary replaces the one before, so the last one in the window wins.
            if (type == "summary") {
                if (auto text = r.stringMemberIfPresent("summary"); text && !text->empty())
                    summary = std::string(*text);
            } else if (type == "user" && !user) {
                // `user` stays empty when a user line has no text, so a later user line can still
                // supply it.
                user = userText(r);
            }
        } catch (const DecodeError&) {
            // A line cut by the window, or not JSON at all: passed over.
        }
    }
    // A summary is preferred wherever it appears, even after the user text.
    const std::optional<std::string>& chosen = summary ? summary : user;
    if (!chosen)
        return std::nullopt;
    // Trimming comes before the emptiness check, so text made only of whitespace gives none.
    std::string text(trimWhitespaceAndNewlines(*chosen));
    if (text.empty())
        return std::nullopt;
    // Line feeds become spaces before the text is measured: a "\r\n" is one character, but "\r "
    // is two.
    std::replace(text.begin(), text.end(), '\n', ' ');
    // Measured in graphemes. A 200-grapheme text keeps its first 160 plus "…", so a result can be
    // 161 graphemes long.
    if (graphemeCount(text) > kPreviewLength)
        text = std::string(graphemePrefix(text, kPreviewLength)) + "\u2026";
    return text;
}

} // namespace zelto
