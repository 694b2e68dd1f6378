/*
 * Produces display labels for agent tools and short labels for shell command lines. shortLabel
 * splits the trimmed command at spaces and skips leading "env" and assignment words. It names the
 * command by the program's last path component, unless that word is a shell keyword or every word
 * was skipped. In those cases it falls back to the trimmed command, cut by grapheme count.
 */
#include "kit/models/Agents.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kit/base/TextHelpers.h"

namespace zelto {

namespace {

// Words that open a shell construct rather than name a program; a command starting with one is
// labelled by its text instead.
constexpr std::array<std::string_view, 10> kShellWords = {
    "for", "while", "until", "if", "do", "case", "function", "{", "(", "sudo"};

constexpr std::size_t kProgramLabelLength = 40;
constexpr std::size_t kCommandLabelLength = 32;

std::vector<std::string_view> splitAtSpaces(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start < text.size()) {
        // A missing space yields npos, which is clamped to the end so the last word is kept. Only
        // spaces split words, so tabs stay inside a word.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        // Runs of spaces produce no empty words, so every word is non-empty and front() is valid
        // below.
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool isDroppedPrefixWord(std::string_view word) {
    if (word == "env")
        return true;
    // "FOO=1" is dropped, but "--opt=x" is kept because it starts with '-'.
    return word.find('=') != std::string_view::npos && word.front() != '-';
}

std::string_view lastPathComponent(std::string_view word) {
    const std::size_t lastKept = word.find_last_not_of('/');
    // A word made only of slashes, such as "//", labels as "/".
    if (lastKept == std::string_view::npos)
        return "/";
    word = word.substr(0, lastKept + 1);
    const std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

} // namespace

std::string_view label(AgentTool tool) {
    switch (tool) {
    case AgentTool::claude:
        return "Claude Code";
    case AgentTool::codex:
        return "Codex";
    case AgentTool::opencode:
        return "OpenCode";
    case AgentTool::other:
        break;
    }
    return "Agent";
}

std::optional<AgentTool> inferAgentTool(std::string_view commandOrName) {
    const std::string lower = lowercased(commandOrName);
    // The checks run in a fixed order. A command holding both "claude" and "codex" reads as
    // claude, and "opencode" wins over both.
    if (lower.find("opencode") != std::string::npos)
        return AgentTool::opencode;
    if (lower.find("claude") != std::string::npos)
        return AgentTool::claude;
    if (lower.find("codex") != std::string::npos)
        return AgentTool::codex;
    return std::nullopt;
}

std::string AgentSpawnConfig::shortLabel(std::string_view command) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(command);
    if (trimmed.empty())
        return "Shell";
    const auto words = splitAtSpaces(trimmed);
    std::size_t first = 0;
    // If every word is dropped, as in "A=1 B=2", no program remains and the fallback below labels
    // the whole text.
    while (first < words.size() && isDroppedPrefixWord(words[first]))
        ++first;
    if (first < words.size()) {
        const std::string_view program = words[first];
        const bool isShellWord =
            std::find(kShellWords.begin(), kShellWords.end(), program) != kShellWords.end();
        if (!isShellWord) {
            const std::string_view component = lastPathComponent(program);
            if (!component.empty())
                return std::string(graphemePrefix(component, kProgramLabelLength));
        }
    }
    // A 40-character command gives its first 31 graphemes plus "…", which is 32 in all. A command
    // of exactly 32 is kept whole.
    if (graphemeCount(trimmed) > kCommandLabelLength)
        return std::string(graphemePrefix(trimmed, kCommandLabelLength - 1)) + "\u2026";
    return std::string(trimmed);
}

} // namespace zelto
