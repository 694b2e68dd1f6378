// The readers of the coding tools' session files, on what a file may hold. The first byte picks
// the reader:
//   0  a Claude Code transcript's tail -> its preview: none, or valid UTF-8 of at most 160
//      characters plus "…", trimmed, without line feeds;
//   1  a Codex session file's head -> the session id and working folder, both non-empty;
//   2  a Claude Code project folder name -> the project path it stands for, resolved against a
//      small fake file system: an absolute path, found in finite time;
//   3  a name -> its encoded form: only ASCII letters, digits and "-".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/agents/ClaudeCodeDiscovery.h"
#include "host/agents/CodexDiscovery.h"
#include "kit/base/TextHelpers.h"
#include "kit/base/Utf8.h"

using namespace zelto;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "SessionFilesFuzz: %s\n", what);
    std::abort();
}

// Folders named like the separators and the characters a folder name writes as "-", at every
// level (as folder links to "." make them on a real disk), so that the search has real choices to
// make: "a" and "a-a" both fit the front of "a-a-…".
std::vector<ClaudeCodeDiscovery::Entry> fakeFolder(const std::string&) {
    return {{"home", true},    {"ana", true},     {"src", true},    {"web", true},
            {"web-app", true}, {"web.app", true}, {"my app", true}, {"notes.txt", false},
            {"\u00e9", true},  {"a", true},       {"a-a", true}};
}

void checkPreview(std::string_view bytes) {
    const auto preview = ClaudeCodeDiscovery::previewFromTail(bytes);
    if (!preview)
        return;
    if (preview->empty() || !isValidUtf8(*preview))
        fail("a preview that is empty or not UTF-8");
    if (preview->find('\n') != std::string::npos)
        fail("a preview with a line feed");
    std::string_view text = *preview;
    if (text.ends_with("\u2026"))
        text.remove_suffix(std::string_view("\u2026").size());
    if (graphemeCount(text) > ClaudeCodeDiscovery::kPreviewLength)
        fail("a preview longer than its limit");
}

void checkCodexHead(std::string_view bytes) {
    const auto meta = CodexDiscovery::sessionMetaFromHead(bytes);
    if (meta && (meta->sessionID.empty() || meta->workingFolder.empty()))
        fail("a Codex session without its id or folder");
}

void checkProjectPath(std::string_view name) {
    const std::string path = ClaudeCodeDiscovery::decodeProjectPath(name, fakeFolder);
    if (!path.starts_with('/'))
        fail("a project path that is not absolute");
}

void checkEncodedName(std::string_view name) {
    for (char c : ClaudeCodeDiscovery::encodedName(name)) {
        const bool allowed =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!allowed)
            fail("an encoded name with a character other than a letter, digit or -");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0:
        checkPreview(text);
        break;
    case 1:
        checkCodexHead(text);
        break;
    case 2:
        checkProjectPath(text);
        break;
    case 3:
        checkEncodedName(text);
        break;
    }
    return 0;
}
