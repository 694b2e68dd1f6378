#include "host/platform/linux/DesktopAppLauncher.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "host/base/FileText.h"
#include "host/base/Log.h"
#include "host/base/ProcessRunner.h"
#include "kit/base/AsciiText.h"

namespace zelto {

namespace fs = std::filesystem;

namespace {

// Desktop entries are small text files; anything larger is not one.
constexpr std::uintmax_t kMaxEntrySize = 1 << 20;

std::optional<std::string> readEntryFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxEntrySize)
        return std::nullopt;
    return readFileTextIfReadable(path);
}

// A carriage return left by a file with CRLF line ends goes with the trailing blanks.
std::string_view trimmed(std::string_view s) {
    return trimAsciiEnd(trimAsciiStart(s, kAsciiSpaceAndTab), " \t\r");
}

// The general escapes of a desktop entry's string values: \s \n \t \r \\.
std::string unescapeValue(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += v[i];
        }
    }
    return out;
}

struct EntryKeys {
    std::optional<std::string> type, exec, name, icon, hidden, startupWMClass;
};

// The keys of the [Desktop Entry] group that matter here (localised variants are ignored).
EntryKeys readKeys(std::string_view text) {
    EntryKeys keys;
    bool inMain = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain)
            continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        auto key = trimmed(line.substr(0, eq));
        auto value = unescapeValue(trimmed(line.substr(eq + 1)));
        std::optional<std::string>* slot = nullptr;
        if (key == "Type")
            slot = &keys.type;
        else if (key == "Exec")
            slot = &keys.exec;
        else if (key == "Name")
            slot = &keys.name;
        else if (key == "Icon")
            slot = &keys.icon;
        else if (key == "Hidden")
            slot = &keys.hidden;
        else if (key == "StartupWMClass")
            slot = &keys.startupWMClass;
        if (slot && !*slot) // the first occurrence of a key counts
            *slot = std::move(value);
    }
    return keys;
}

struct Word {
    std::string text;
    bool quoted = false;
};

// Splits Exec into words: unquoted words end at spaces; inside double quotes a backslash escapes
// '"', '`', '$' and '\'. An unterminated quote makes the whole line unusable.
std::optional<std::vector<Word>> splitExec(std::string_view exec) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < exec.size()) {
        while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t'))
            ++i;
        if (i == exec.size())
            break;
        Word word;
        while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') {
            if (exec[i] != '"') {
                word.text += exec[i++];
                continue;
            }
            word.quoted = true;
            ++i;
            for (;;) {
                if (i == exec.size())
                    return std::nullopt;
                char c = exec[i++];
                if (c == '"')
                    break;
                if (c == '\\' && i < exec.size() &&
                    (exec[i] == '"' || exec[i] == '`' || exec[i] == '$' || exec[i] == '\\'))
                    c = exec[i++];
                word.text += c;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// The application folders in the order they are searched: $XDG_DATA_HOME (default
// ~/.local/share), then $XDG_DATA_DIRS (default /usr/local/share:/usr/share), each with
// "applications" appended.
std::vector<fs::path> applicationFolders() {
    std::vector<fs::path> roots;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/')
        roots.emplace_back(dataHome);
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        roots.push_back(fs::path(home) / ".local/share");
    std::string dirs = "/usr/local/share:/usr/share";
    if (const char* d = std::getenv("XDG_DATA_DIRS"); d && *d)
        dirs = d;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        auto dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/')
            roots.emplace_back(dir);
        start = end + 1;
    }
    for (auto& root : roots)
        root /= "applications";
    return roots;
}

// The file name of the program an Exec line starts, past an "env" with its assignments.
std::string execProgram(std::string_view exec) {
    const auto words = splitExec(exec);
    if (!words)
        return {};
    std::size_t i = 0;
    if (i < words->size() && fs::path((*words)[i].text).filename() == "env") {
        ++i;
        while (i < words->size() && (*words)[i].text.find('=') != std::string::npos)
            ++i;
    }
    return i < words->size() ? fs::path((*words)[i].text).filename().string() : std::string{};
}

void runLaunch(const std::string& identifier,
               const DesktopAppLauncher::ActivateRunning& activateRunning) {
    if (!identifier.starts_with("/") && activateRunning && activateRunning(identifier)) {
        Log::app.v("launchApp: brought the running " + Log::escape(identifier) + " forward");
        return;
    }
    const auto argv = DesktopAppLauncher::resolve(identifier);
    if (!argv) {
        Log::app.v("launchApp: nothing to launch for " + Log::escape(identifier));
        return;
    }
    ProcessRequest request;
    request.argv = *argv;
    try {
        ProcessRunner::launch(request);
    } catch (const ProcessError& e) {
        Log::app.error("launchApp failed for %s: %s", Log::escape(identifier).c_str(), e.what());
    }
}

} // namespace

DesktopAppLauncher::DesktopAppLauncher(ActivateRunning activateRunning)
    : activateRunning_(std::move(activateRunning)), queue_("zelto.launch") {}

void DesktopAppLauncher::launch(const std::string& identifier) {
    queue_.async([identifier, activate = activateRunning_] { runLaunch(identifier, activate); });
}

bool DesktopAppLauncher::isValidDesktopID(std::string_view id) {
    if (id.empty() || id == "." || id == "..")
        return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<fs::path> DesktopAppLauncher::findDesktopEntry(std::string_view id) {
    if (!isValidDesktopID(id))
        return std::nullopt;
    std::string file(id);
    if (!file.ends_with(".desktop"))
        file += ".desktop";
    for (const auto& folder : applicationFolders()) {
        auto candidate = folder / file;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> DesktopAppLauncher::findDesktopEntryForClass(std::string_view appClass) {
    if (appClass.empty())
        return std::nullopt;
    const std::string wanted = asciiLowercased(appClass);
    // The best match so far: lower ranks are better; the first entry of a rank keeps its place.
    std::optional<fs::path> best;
    int bestRank = 5;
    for (const auto& folder : applicationFolders()) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            continue;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".desktop")
                files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            const auto text = readEntryFile(path);
            if (!text || !commandLine(*text, path.string()))
                continue;
            const auto keys = readKeys(*text);
            const std::string id = asciiLowercased(path.stem().string());
            const auto dot = id.rfind('.');
            int rank = 5;
            if (keys.startupWMClass == appClass)
                rank = 0;
            else if (keys.startupWMClass && asciiLowercased(*keys.startupWMClass) == wanted)
                rank = 1;
            else if (id == wanted)
                rank = 2;
            else if (dot != std::string::npos && id.substr(dot + 1) == wanted)
                rank = 3;
            else if (keys.exec && asciiLowercased(execProgram(*keys.exec)) == wanted)
                rank = 4;
            if (rank < bestRank) {
                bestRank = rank;
                best = path;
            }
        }
    }
    return best;
}

std::optional<std::vector<std::string>>
DesktopAppLauncher::commandLine(std::string_view entryText, const std::string& entryPath) {
    const auto keys = readKeys(entryText);
    if (keys.type != "Application" || !keys.exec || keys.hidden == "true")
        return std::nullopt;
    const auto words = splitExec(*keys.exec);
    if (!words)
        return std::nullopt;

    std::vector<std::string> argv;
    for (const auto& word : *words) {
        if (word.text == "%i") {
            if (keys.icon && !keys.icon->empty()) {
                argv.emplace_back("--icon");
                argv.push_back(*keys.icon);
            }
            continue;
        }
        std::string out;
        bool fromCode = false; // a field code stood here: an empty result is dropped
        for (std::size_t i = 0; i < word.text.size(); ++i) {
            char c = word.text[i];
            if (c != '%' || i + 1 == word.text.size()) {
                out += c;
                continue;
            }
            char code = word.text[++i];
            switch (code) {
            case '%':
                out += '%';
                break;
            case 'c':
                out += keys.name.value_or("");
                fromCode = true;
                break;
            case 'k':
                out += entryPath;
                fromCode = true;
                break;
            case 'f':
            case 'F':
            case 'u':
            case 'U':
            case 'd':
            case 'D':
            case 'n':
            case 'N':
            case 'v':
            case 'm':
            case 'i':
                fromCode = true;
                break;
            default: // an unknown field code makes the line invalid
                return std::nullopt;
            }
        }
        if (out.empty() && fromCode && !word.quoted)
            continue;
        argv.push_back(std::move(out));
    }
    if (argv.empty() || argv.front().empty())
        return std::nullopt;
    return argv;
}

std::optional<std::vector<std::string>> DesktopAppLauncher::resolve(const std::string& identifier) {
    if (identifier.starts_with("/")) {
        const fs::path path(identifier);
        if (identifier.ends_with(".desktop")) {
            const auto text = readEntryFile(path);
            return text ? commandLine(*text, identifier) : std::nullopt;
        }
        std::error_code ec;
        if (fs::is_regular_file(path, ec) && ::access(identifier.c_str(), X_OK) == 0)
            return std::vector<std::string>{identifier};
        return std::nullopt;
    }
    auto entry = findDesktopEntry(identifier);
    if (!entry)
        entry = findDesktopEntryForClass(identifier);
    if (!entry)
        return std::nullopt;
    const auto text = readEntryFile(*entry);
    return text ? commandLine(*text, entry->string()) : std::nullopt;
}

} // namespace zelto
