#include "host/platform/linux/DesktopAppLauncher.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "host/base/FileText.h"
#include "host/base/Log.h"
#include "host/base/ProcessRunner.h"
#include "host/platform/linux/DesktopEntry.h"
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
            if (!text)
                continue;
            const auto entry = DesktopEntry::parse(*text);
            if (!entry.commandLine(path.string()))
                continue;
            const std::string id = asciiLowercased(path.stem().string());
            const auto dot = id.rfind('.');
            int rank = 5;
            if (entry.startupWMClass == appClass)
                rank = 0;
            else if (entry.startupWMClass && asciiLowercased(*entry.startupWMClass) == wanted)
                rank = 1;
            else if (id == wanted)
                rank = 2;
            else if (dot != std::string::npos && id.substr(dot + 1) == wanted)
                rank = 3;
            else if (entry.exec && asciiLowercased(entry.program()) == wanted)
                rank = 4;
            if (rank < bestRank) {
                bestRank = rank;
                best = path;
            }
        }
    }
    return best;
}

std::optional<std::vector<std::string>> DesktopAppLauncher::resolve(const std::string& identifier) {
    if (identifier.starts_with("/")) {
        const fs::path path(identifier);
        if (identifier.ends_with(".desktop")) {
            const auto text = readEntryFile(path);
            return text ? DesktopEntry::parse(*text).commandLine(identifier) : std::nullopt;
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
    return text ? DesktopEntry::parse(*text).commandLine(entry->string()) : std::nullopt;
}

} // namespace zelto
