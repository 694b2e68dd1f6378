#pragma once
// The launcher of a Linux desktop: starts an application for a client's `launchApp` from its XDG
// desktop entry, or brings it forward when it runs. Calls return at once; the launch runs on the
// launcher's own queue ("zelto.launch") and nothing is reported back to the client.
//
// An identifier that begins with "/" is a path: a desktop entry file (".desktop") is started by
// the command line of its Exec key, any other executable file is started directly. Any other
// identifier is first the name of a running application (the class its windows carry, the
// identifier the host state lists): when one runs, it is brought forward instead of started
// again. Else it names a desktop entry ("org.example.App" or "org.example.App.desktop") looked up
// in the XDG application folders; identifiers with characters other than letters, digits, ".",
// "_" and "-" are refused there, so an identifier can never reach outside those folders. Else it
// is matched as a window class against the entries of those folders (their StartupWMClass, their
// desktop id, the program they start), so what the host state lists can be started again after
// it was closed. Programs are started without a shell, from an argument vector.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/platform/AppLauncher.h"

namespace zelto {

class DesktopAppLauncher final : public AppLauncher {
public:
    // Brings a running application with that identifier forward; false when none runs. Called on
    // the launcher's queue.
    using ActivateRunning = std::function<bool(const std::string& identifier)>;
    explicit DesktopAppLauncher(ActivateRunning activateRunning = {});
    void launch(const std::string& identifier) override;

    // The pieces, public so they can be tested on their own. Pure functions, any thread.

    // Whether a desktop-entry id may be looked up: non-empty, only [A-Za-z0-9._-], not "." or "..".
    static bool isValidDesktopID(std::string_view id);
    // The desktop entry file of an id in the XDG application folders ($XDG_DATA_HOME, default
    // ~/.local/share, then $XDG_DATA_DIRS, default /usr/local/share:/usr/share), or nothing.
    static std::optional<std::filesystem::path> findDesktopEntry(std::string_view id);
    // The desktop entry of the application whose windows carry the class `appClass`, found in
    // the XDG application folders (the user's first, files in name order): its StartupWMClass
    // equal to the class, else equal without regard to case, else its desktop id, else the last
    // dotted part of that id, else the file name of the program its Exec starts, each compared
    // without regard to case. Nothing when no entry matches.
    static std::optional<std::filesystem::path> findDesktopEntryForClass(std::string_view appClass);
    // The argument vector for an identifier, or nothing when it names nothing launchable.
    static std::optional<std::vector<std::string>> resolve(const std::string& identifier);

private:
    ActivateRunning activateRunning_;
    SerialQueue queue_;
};

} // namespace zelto
