/*
 * Recognises agents in the process list. readProcessList builds ps-style rows from ProcessTable
 * and renders each command line with commandText. agentsFrom then drops rows by pid, terminal and
 * exclusion sets, names each remaining row with classify and gives it a stableID. classify tries,
 * in turn, the executable's base name against the pattern table, a python -m module, and finally
 * the agent words among the base names of all arguments. scan ties these together for the calling
 * process, and cwdByPID is a separate lookup through /proc.
 */
#include "host/agents/ProcessDiscovery.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "host/base/ProcessTable.h"
#include "kit/base/AsciiText.h"
#include "kit/base/TextHelpers.h"
#include "kit/base/Utf8.h"

namespace zelto::ProcessDiscovery {

namespace {

// Agents found only by a word among the arguments (an interpreter running them); "claude",
// "opencode", "llm" and "gpt" are too common as plain words to count.
const std::vector<std::string>& wordList() {
    // A word here only names an agent if some pattern row also lists it among its binaries; the
    // list is built once, on first use.
    static const std::vector<std::string> words{"codex",    "aider",        "goose", "hermes",
                                                "openclaw", "cursor-agent", "ollama"};
    return words;
}

// One leading hyphen is dropped, then everything up to the last slash, and the rest is
// lower-cased: "/usr/local/bin/Aider" becomes "aider", and "-codex" becomes "codex".
std::string basename(std::string_view token) {
    if (token.starts_with('-'))
        token.remove_prefix(1);
    if (auto slash = token.rfind('/'); slash != std::string_view::npos)
        token.remove_prefix(slash + 1);
    return lowercased(token);
}

// A letter, digit, mark or connector (as a regular expression's \w), or a hyphen.
bool isWordCharacter(UChar32 c) {
    // The hyphen counts as part of a word, so "codex" does not match inside "my-codex-tool".
    if (c == '-' || c == 0x200C || c == 0x200D)
        return true;
    // U8_PREV and U8_NEXT yield a negative value for broken UTF-8; such a byte never joins a word.
    if (c < 0)
        return false;
    const auto type = u_charType(c);
    return u_isUAlphabetic(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_NON_SPACING_MARK ||
           type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
           type == U_CONNECTOR_PUNCTUATION;
}

bool containsWord(std::string_view text, std::string_view word) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // Every occurrence is tried, each search starting one byte after the last, so a first hit
    // glued to a letter (as in "xcodex codex") does not hide a later bounded one.
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        bool bounded = true;
        if (at > 0) {
            std::int32_t i = static_cast<std::int32_t>(at);
            UChar32 c;
            // The character before the match is decoded backwards, so a multi-byte letter directly
            // before the word also counts as joined to it.
            U8_PREV(s, 0, i, c);
            bounded = !isWordCharacter(c);
        }
        // A match that ends at the end of the text is bounded on that side without a check.
        if (bounded && at + word.size() < text.size()) {
            std::int32_t i = static_cast<std::int32_t>(at + word.size());
            UChar32 c;
            U8_NEXT(s, i, length, c);
            bounded = !isWordCharacter(c);
        }
        if (bounded)
            return true;
    }
    return false;
}

// The width ps gives its terminal column.
constexpr std::size_t kTerminalColumn = 8;

// Whether ps's terminal column names one: "?" (and "??" elsewhere) means the process has none.
bool ownsTerminal(std::string_view tty) {
    const auto trimmed = trimSpacesAndTabs(tty);
    return !trimmed.empty() && trimmed != "??" && trimmed != "?";
}

} // namespace

// Rows are checked in order, and the first match wins. A row with an empty binaries or modules
// list never matches by that route, so "claude" is found only as an executable, never as a module.
const std::vector<AgentPattern>& patterns() {
    static const std::vector<AgentPattern> table{
        {{"claude"}, {}, "Claude"},
        {{"codex"}, {"codex"}, "Codex"},
        {{"opencode"}, {"opencode"}, "OpenCode"},
        {{"aider"}, {"aider"}, "Aider"},
        {{"ollama"}, {}, "Ollama"},
        {{"goose"}, {"goose"}, "Goose"},
        {{"hermes"}, {"hermes"}, "Hermes"},
        {{"openclaw"}, {}, "OpenClaw"},
        {{"cursor-agent"}, {}, "Cursor Agent"},
        {{"llm"}, {"llm"}, "LLM"},
        {{"gpt"}, {"gpt"}, "GPT"},
    };
    return table;
}

std::optional<std::string> classify(std::string_view command,
                                    std::optional<std::string_view> execPath) {
    const auto trimmed = trimSpacesAndTabs(command);
    if (trimmed.empty())
        return std::nullopt;
    // The host's own processes are never agents.
    if (lowercased(trimmed).find("zelto") != std::string::npos)
        return std::nullopt;
    const auto words = spaceSeparatedWords(trimmed);
    // An executable given by the caller wins over the command's first word; a blank one falls back
    // to that word.
    std::string_view executable = execPath ? trimSpacesAndTabs(*execPath) : std::string_view();
    if (executable.empty()) {
        if (words.empty())
            return std::nullopt;
        executable = words.front();
    }
    // Processes inside application bundles belong to the GUI application scan.
    if (executable.find(".app/") != std::string_view::npos)
        return std::nullopt;

    // Example: command "node /opt/x/codex --yolo" with exec "node" gives base "node", which
    // matches no binary, so the later steps decide.
    const auto base = basename(executable);
    for (const auto& row : patterns())
        if (std::find(row.binaries.begin(), row.binaries.end(), base) != row.binaries.end())
            return row.name;

    // Any interpreter whose base starts with "python" counts, such as "python3.12". Only the first
    // "-m" is looked at, and a word must follow it.
    if (base.starts_with("python")) {
        auto m = std::find(words.begin(), words.end(), "-m");
        if (m != words.end() && m + 1 != words.end()) {
            const auto module = basename(*(m + 1));
            for (const auto& row : patterns())
                if (std::find(row.modules.begin(), row.modules.end(), module) != row.modules.end())
                    return row.name;
        }
    }

    // Example: "node /opt/x/codex --yolo" joins to "node codex -yolo", in which "codex" is a
    // bounded word, so "Codex" is returned.
    std::string joined;
    for (auto word : words) {
        if (!joined.empty())
            joined += ' ';
        joined += basename(word);
    }
    // Words are tried in wordList's order, and a hit is named by the first pattern row that lists
    // it as a binary.
    for (const auto& word : wordList()) {
        if (!containsWord(joined, word))
            continue;
        for (const auto& row : patterns())
            if (std::find(row.binaries.begin(), row.binaries.end(), word) != row.binaries.end())
                return row.name;
    }
    return std::nullopt;
}

Uuid stableID(std::int32_t pid, const std::optional<std::string>& tty) {
    // Only the pid and the terminal feed the digest, so the same process on the same terminal gets
    // the same identifier on every scan.
    const std::string text = "zelto-external:" + std::to_string(pid) + ":" + tty.value_or("-");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    Uuid::Storage bytes{};
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) == 1 &&
        length == bytes.size())
        std::copy(digest, digest + bytes.size(), bytes.begin());
    return Uuid(bytes);
}

std::vector<ExternalAgent> agentsFrom(const std::vector<PSRow>& rows,
                                      const std::map<std::int32_t, std::string>& execByPID,
                                      std::int32_t ownPID,
                                      const std::set<std::string>& excludingTTYs,
                                      const std::set<std::int32_t>& excludingPIDs) {
    std::vector<ExternalAgent> agents;
    // Identifiers already emitted; a later row with the same one is skipped, so the first is kept.
    std::set<Uuid> seen;
    for (const auto& row : rows) {
        if (row.pid == ownPID || excludingPIDs.contains(row.pid))
            continue;
        if (!ownsTerminal(row.tty))
            continue;
        std::string tty(trimSpacesAndTabs(row.tty));
        // "pts/3" becomes "/dev/pts/3" before the exclusion check, so excludingTTYs must hold full
        // paths.
        if (!tty.starts_with("/dev/"))
            tty.insert(0, "/dev/");
        if (excludingTTYs.contains(tty))
            continue;
        std::optional<std::string_view> exec;
        if (auto it = execByPID.find(row.pid); it != execByPID.end())
            exec = it->second;
        auto name = classify(row.command, exec);
        if (!name)
            continue;
        const Uuid id = stableID(row.pid, tty);
        if (!seen.insert(id).second)
            continue;
        ExternalAgent agent;
        agent.id = id;
        agent.pid = row.pid;
        agent.command = row.command;
        agent.name = *name;
        agent.tty = tty;
        agents.push_back(std::move(agent));
    }
    return agents;
}

std::string commandText(std::string_view arguments, std::string_view name, char state, bool cut) {
    if (cut) {
        // A character the cut split is left out rather than shown as marks.
        std::size_t start = arguments.size();
        // Steps back over at most four trailing continuation bytes, those of the form 10xxxxxx, to
        // find where the last character starts.
        while (start > 0 && arguments.size() - start < 4 &&
               (static_cast<unsigned char>(arguments[start - 1]) & 0xC0) == 0x80)
            --start;
        if (start > 0) {
            const auto lead = static_cast<unsigned char>(arguments[start - 1]);
            // The lead byte gives the sequence's length: a lead of 0xE0..0xEF promises three
            // bytes, and if only two remain from it, both are removed.
            const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (length > 1 && arguments.size() - (start - 1) < length)
                arguments.remove_suffix(arguments.size() - (start - 1));
        }
        // The trimmed arguments are rendered as an uncut command, and the cut mark is appended
        // after them.
        return commandText(arguments, name, state) + "\xE2\x80\xA6";
    }
    // Trailing NULs, the last argument's terminator among them, are dropped so that no trailing
    // space appears; inner NULs become spaces below.
    while (arguments.ends_with('\0'))
        arguments.remove_suffix(1);
    if (arguments.empty()) {
        // Appended piece by piece: gcc 12 takes an insert at the front of a string for a copy of
        // impossible length and warns.
        std::string text(1, '[');
        text.append(name);
        text += ']';
        if (state == 'Z')
            text += " <defunct>";
        return text;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(arguments.data());
    const auto length = static_cast<std::int32_t>(arguments.size());
    std::string text;
    text.reserve(arguments.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        // Printable ASCII, most of any command line, passes as it is, a run at a time.
        while (i < length && bytes[i] >= 0x20 && bytes[i] < 0x7F)
            ++i;
        if (i > start) {
            text.append(arguments.substr(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(i - start)));
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // The NUL between two arguments becomes the single space that separates them.
        if (c == 0 || c == '\n') {
            text += ' ';
        } else if (c < 0) {
            // One mark per byte of a broken sequence, as ps does.
            text.append(static_cast<std::size_t>(i - start), '?');
        } else if (u_charType(c) == U_CONTROL_CHAR || u_charType(c) == U_UNASSIGNED) {
            // A control or unassigned character becomes one mark, whatever its length in bytes.
            text += '?';
        } else {
            // Any other character, non-ASCII included, is copied as its original bytes.
            text.append(arguments.substr(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(i - start)));
        }
    }
    return text;
}

ProcessListing readProcessList(bool onTerminalsOnly) {
    ProcessListing listing;
    // One buffer for every process of the pass: one byte more than is kept tells a cut.
    std::array<char, kCommandLineHead + 1> head;
    const auto add = [&](std::int32_t pid, const ProcessTable::Status& status) {
        // A terminal number of 0 means none, so the terminal's name is not even looked up.
        if (onTerminalsOnly && status.terminal == 0)
            return;
        auto tty = ProcessTable::terminalName(status.terminal, pid);
        if (onTerminalsOnly && tty.empty())
            return;
        const auto arguments = ProcessTable::commandLineHead(pid, head);
        if (!arguments)
            return; // gone meanwhile
        // Only the full listing reaches here without a terminal; the column then reads "?", which
        // ownsTerminal later rejects.
        if (tty.empty())
            tty.assign(1, '?');
        // The command as clients have always had it from ps's listing: after the terminal
        // column's padding to 8 characters.
        std::string command(tty.size() < kTerminalColumn ? kTerminalColumn - tty.size() : 0, ' ');
        command += commandText(arguments->arguments, status.name, status.state, arguments->cut);
        listing.rows.push_back(PSRow{pid, std::move(tty), std::move(command)});
        // The status name stored here is what agentsFrom passes to classify as the executable.
        listing.execByPID.emplace(pid, status.name);
    };
    if (onTerminalsOnly) {
        // The scan every few seconds: the kernel's threads, which own no terminal, are read once.
        static ProcessTable::UserProcessScan userProcesses;
        userProcesses.forEach(add);
        return listing;
    }
    // A process whose status cannot be read is skipped.
    for (auto pid : ProcessTable::processIDs())
        if (auto status = ProcessTable::status(pid))
            add(pid, *status);
    return listing;
}

std::vector<ExternalAgent> scan(const std::set<std::string>& excludingTTYs,
                                const std::set<std::int32_t>& excludingPIDs) {
    const auto listing = readProcessList(true);
    // The host's own pid is passed as ownPID, so its row is never reported.
    return agentsFrom(listing.rows, listing.execByPID, static_cast<std::int32_t>(::getpid()),
                      excludingTTYs, excludingPIDs);
}

std::map<std::int32_t, std::string> cwdByPID(const std::vector<std::int32_t>& pids) {
    std::map<std::int32_t, std::string> result;
    for (auto pid : pids) {
        // A pid below 1 names no single process, so it is skipped; so is an unreadable link, and
        // the map can therefore hold fewer entries than the input.
        if (pid < 1)
            continue;
        std::error_code error;
        auto folder = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
        if (!error)
            result[pid] = folder.string();
    }
    return result;
}

} // namespace zelto::ProcessDiscovery
