/*
 * Launches an application by identifier on a serial queue. A running application named by a
 * desktop ID is first brought forward through AppActivation. Otherwise target() turns the
 * identifier into a command line: an absolute .desktop path, an absolute executable, a desktop ID
 * looked up in the XDG application folders, or a window class matched against every entry. An
 * entry marked DBusActivatable whose ID is a valid bus name is first asked to activate over the
 * user bus; when that fails or does not apply, its Exec command line is started with the
 * activation token in its environment.
 */
#include "host/platform/linux/DesktopAppLauncher.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
// How long an application started over the bus has to answer its activation (the bus starts it
// first when it does not run).
constexpr std::chrono::seconds kBusActivationWait{10};

// Rejects anything that is not a regular file or is larger than kMaxEntrySize before reading; a
// failing file_size sets ec and also yields nothing.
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
    // XDG_DATA_HOME counts only when absolute; otherwise HOME supplies the default, and with
    // neither absolute no user folder is searched.
    if (dataHome && dataHome[0] == '/')
        roots.emplace_back(dataHome);
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        roots.push_back(fs::path(home) / ".local/share");
    std::string dirs = "/usr/local/share:/usr/share";
    // An empty XDG_DATA_DIRS keeps the default, as an unset one does.
    if (const char* d = std::getenv("XDG_DATA_DIRS"); d && *d)
        dirs = d;
    std::size_t start = 0;
    // Runs while start <= size so the last field is read. Example: "/opt/share::rel:/usr/share"
    // yields /opt/share and /usr/share; the empty field and the relative "rel" are dropped; after
    // the last field start becomes size + 1 and the loop ends.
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

// org.freedesktop.Application.Activate of the application `id` names, with the token in its
// platform data; false when the call fails (no bus, no such service, an error answer).
bool activateOverBus(const std::string& id, const std::string& token) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return false;
    const std::string path = DesktopAppLauncher::busObjectPath(id);
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Each step runs only while rc stays non-negative, so the first failure skips the rest and its
    // code reaches the log; the cleanup below runs on every path once the bus opened.
    int rc = sd_bus_message_new_method_call(bus, &call, id.c_str(), path.c_str(),
                                            "org.freedesktop.Application", "Activate");
    if (rc >= 0)
        rc = sd_bus_message_open_container(call, 'a', "{sv}");
    if (!token.empty())
        for (const char* key : {"activation-token", "desktop-startup-id"})
            if (rc >= 0)
                rc = sd_bus_message_append(call, "{sv}", key, "s", token.c_str());
    if (rc >= 0)
        rc = sd_bus_message_close_container(call);
    if (rc >= 0)
        rc = sd_bus_call(bus, call, std::chrono::microseconds(kBusActivationWait).count(), &error,
                         &reply);
    if (rc < 0)
        Log::app.trace("launchApp: " + Log::escape(id) + " not activated over the bus (" +
                       (error.message ? std::string(error.message) : std::to_string(-rc)) +
                       "); started by its Exec line");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return rc >= 0;
}

void runLaunch(const std::string& identifier, const std::shared_ptr<AppActivation>& activation) {
    // Only non-path identifiers are offered to bringForward; an absolute path, a null activation
    // or a false answer all go on to a fresh launch.
    if (!identifier.starts_with("/") && activation && activation->bringForward(identifier)) {
        Log::app.v("launchApp: brought the running " + Log::escape(identifier) + " forward");
        return;
    }
    const auto target = DesktopAppLauncher::target(identifier);
    if (!target) {
        Log::app.v("launchApp: nothing to launch for " + Log::escape(identifier));
        return;
    }
    // The window is the desktop entry's application's; a program started by its path has no id
    // the compositor could check the token against.
    const std::string token = activation ? activation->activationToken(target->desktopID) : "";
    // Bus activation needs both DBusActivatable=true and an ID that is a valid bus name; a failed
    // call falls through to the Exec line.
    if (target->dbusActivatable && DesktopAppLauncher::isBusName(target->desktopID) &&
        activateOverBus(target->desktopID, token)) {
        Log::app.v("launchApp: activated " + Log::escape(target->desktopID) + " over the bus");
        return;
    }
    ProcessRequest request;
    request.argv = target->argv;
    // The same token is set under both variable names; with no token, request.environment is left
    // unset.
    if (!token.empty())
        request.environment = {{"XDG_ACTIVATION_TOKEN", token}, {"DESKTOP_STARTUP_ID", token}};
    try {
        ProcessRunner::launch(request);
    } catch (const ProcessError& e) {
        Log::app.error("launchApp failed for %s: %s", Log::escape(identifier).c_str(), e.what());
    }
}

} // namespace

DesktopAppLauncher::DesktopAppLauncher(std::shared_ptr<AppActivation> activation)
    : activation_(std::move(activation)), queue_("zelto.launch") {}

void DesktopAppLauncher::launch(const std::string& identifier) {
    // The identifier is copied into the closure, so the caller's string may go away before the
    // launch runs.
    queue_.async([this, identifier] { launchNow(identifier); });
}

void DesktopAppLauncher::launchNow(const std::string& identifier) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    runLaunch(identifier, activation_);
}

// Allows only ASCII letters, digits, '.', '_' and '-', which keeps '/' out so an ID cannot name a
// file outside the application folders; "." and ".." are refused outright.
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

// D-Bus name rules on top of a valid ID: at most 255 characters, at least two dot-separated
// elements, none empty or starting with a digit. Example: "org.gnome.Maps" passes with three
// elements; "maps" fails with one; "org..x" and "org.2d" fail.
bool DesktopAppLauncher::isBusName(std::string_view id) {
    if (id.empty() || id.size() > 255 || !isValidDesktopID(id))
        return false;
    int elements = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = id.find('.', start);
        const auto element =
            id.substr(start, dot == std::string_view::npos ? id.npos : dot - start);
        if (element.empty() || (element.front() >= '0' && element.front() <= '9'))
            return false;
        ++elements;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return elements >= 2;
}

std::string DesktopAppLauncher::busObjectPath(std::string_view id) {
    // Example: "org.gnome.Text-Editor" becomes "/org/gnome/Text_Editor".
    std::string path = "/";
    for (char c : id)
        path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

// An ID with or without ".desktop" names the same file; the first folder in search order that
// holds it wins, so an entry under XDG_DATA_HOME hides a system one.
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
    // Ranks: 0 StartupWMClass equal as written, 1 equal ignoring case, 2 the whole file stem, 3
    // the stem's last dot-separated element ("org.gnome.maps" for "Maps"), 4 the Exec program
    // ignoring case; rank 5 never replaces anything, so no match returns nothing.
    int bestRank = 5;
    for (const auto& folder : applicationFolders()) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            continue;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".desktop")
                files.push_back(it->path());
        // Directory order is unspecified, so sorting makes ties resolve the same way each run;
        // since only a strictly lower rank replaces best, an earlier folder also wins ties over a
        // later one.
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            const auto text = readEntryFile(path);
            if (!text)
                continue;
            const auto entry = DesktopEntry::parse(*text);
            // Entries without a usable command line are never chosen, whatever they match.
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

std::optional<DesktopAppLauncher::Target>
DesktopAppLauncher::target(const std::string& identifier) {
    // The desktop ID is the file name without ".desktop", and dbusActivatable is true only for the
    // exact value "true".
    const auto fromEntry = [](const fs::path& path) -> std::optional<Target> {
        const auto text = readEntryFile(path);
        if (!text)
            return std::nullopt;
        const auto entry = DesktopEntry::parse(*text);
        auto argv = entry.commandLine(path.string());
        if (!argv)
            return std::nullopt;
        return Target{std::move(*argv), path.stem().string(), entry.dbusActivatable == "true"};
    };
    // An absolute identifier is a path: a .desktop file is read as an entry; anything else must be
    // an executable regular file, which runs with no arguments and an empty desktop ID.
    if (identifier.starts_with("/")) {
        const fs::path path(identifier);
        if (identifier.ends_with(".desktop"))
            return fromEntry(path);
        std::error_code ec;
        if (fs::is_regular_file(path, ec) && ::access(identifier.c_str(), X_OK) == 0)
            return Target{{identifier}, "", false};
        return std::nullopt;
    }
    // The class search runs only when no file of that ID exists; a found file without a usable
    // command line returns nothing rather than falling back.
    auto entry = findDesktopEntry(identifier);
    if (!entry)
        entry = findDesktopEntryForClass(identifier);
    if (!entry)
        return std::nullopt;
    return fromEntry(*entry);
}

// Keeps only the command line of target(); the desktop ID and the bus flag are dropped.
std::optional<std::vector<std::string>> DesktopAppLauncher::resolve(const std::string& identifier) {
    auto found = target(identifier);
    return found ? std::optional(std::move(found->argv)) : std::nullopt;
}

} // namespace zelto
