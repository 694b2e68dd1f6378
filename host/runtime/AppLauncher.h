#pragma once
// Starts a desktop application for a client's `launchApp`. Calls return at once; the launch runs
// on the launcher's own queue and nothing is reported back to the client.
//
// An identifier that begins with "/" is a path: a desktop entry file (".desktop") is started by
// the command line of its Exec key, any other executable file is started directly. Any other
// identifier names a desktop entry ("org.example.App" or "org.example.App.desktop") looked up in
// the XDG application folders; identifiers with characters other than letters, digits, ".", "_"
// and "-" are refused, so an identifier can never reach outside those folders. Programs are
// started without a shell, from an argument vector.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/SerialQueue.h"

namespace zelto {

class AppLauncher {
public:
    virtual ~AppLauncher() = default;
    virtual void launch(const std::string& identifier) = 0;
};

class DesktopAppLauncher final : public AppLauncher {
public:
    DesktopAppLauncher();
    void launch(const std::string& identifier) override;

    // The pieces, public so they can be tested on their own. Pure functions, any thread.

    // Whether a desktop-entry id may be looked up: non-empty, only [A-Za-z0-9._-], not "." or "..".
    static bool isValidDesktopID(std::string_view id);
    // The desktop entry file of an id in the XDG application folders ($XDG_DATA_HOME, default
    // ~/.local/share, then $XDG_DATA_DIRS, default /usr/local/share:/usr/share), or nothing.
    static std::optional<std::filesystem::path> findDesktopEntry(std::string_view id);
    // The argument vector of a desktop entry's [Desktop Entry] group: Exec split by its quoting
    // rules, field codes replaced (%f %F %u %U dropped, %i the icon, %c the name, %k the file,
    // %% a percent sign). Nothing when the entry is not an application or has no usable Exec.
    static std::optional<std::vector<std::string>> commandLine(std::string_view entryText,
                                                               const std::string& entryPath);
    // The argument vector for an identifier, or nothing when it names nothing launchable.
    static std::optional<std::vector<std::string>> resolve(const std::string& identifier);

private:
    SerialQueue queue_;
};

// Launches nothing; for hosts without a desktop.
class NoAppLauncher final : public AppLauncher {
public:
    void launch(const std::string&) override {}
};

} // namespace zelto
