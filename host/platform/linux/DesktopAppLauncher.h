#pragma once
// The launcher of a Linux desktop: starts an application for a client's `launchApp` from its XDG
// desktop entry, or brings it forward when it runs.
//
// Threads: calls come from any thread (a connection's queue) and return at once; the launch runs
// on the launcher's own queue ("zelto.launch") and nothing is reported back to the client. Each
// program started is reaped by a waiter thread of its own.
//
// An identifier that begins with "/" is a path: a desktop entry file (".desktop") is started by
// the command line of its Exec key, any other executable file is started directly. Any other
// identifier is first the name of a running application (the app_id or class its windows carry,
// the identifier the host state lists): the desktop's AppActivation is asked to bring it forward,
// and when it did, nothing is started. Else it names a desktop entry ("org.example.App" or
// "org.example.App.desktop") looked up in the XDG application folders; identifiers with
// characters other than letters, digits, ".", "_" and "-" are refused there, so an identifier can
// never reach outside those folders. Else it is matched as a window class against the entries of
// those folders (their StartupWMClass, their desktop id, the program they start), so what the host
// state lists can be started again after it was closed.
//
// A start carries the desktop's activation token where it gives one (XDG_ACTIVATION_TOKEN and
// DESKTOP_STARTUP_ID). An entry marked DBusActivatable whose id is a bus name is started as the
// desktop's own launcher starts it: org.freedesktop.Application.Activate on the session bus, the
// token in its platform data ("activation-token", "desktop-startup-id"); where that call fails, by
// its Exec line. A single-instance application started again hands the token to its running
// instance, which presents its window with it. Programs are started without a shell, from an
// argument vector.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/platform/AppActivation.h"
#include "host/platform/AppLauncher.h"

namespace zelto {

class DesktopAppLauncher final : public AppLauncher {
public:
    // `activation`: the desktop's (nullptr: nothing is brought forward, starts carry no token).
    explicit DesktopAppLauncher(std::shared_ptr<AppActivation> activation = nullptr);
    void launch(const std::string& identifier) override;

    // What an identifier starts.
    struct Target {
        std::vector<std::string> argv;
        // The desktop entry's id (its file name without ".desktop"); "" for a program started by
        // its path.
        std::string desktopID;
        // The entry says DBusActivatable=true.
        bool dbusActivatable = false;
    };

    // The pieces, public so they can be tested on their own. Pure functions, any thread.

    // Whether a desktop-entry id may be looked up: non-empty, only [A-Za-z0-9._-], not "." or "..".
    static bool isValidDesktopID(std::string_view id);
    // Whether a desktop-entry id is also a well-formed D-Bus name that D-Bus activation may use:
    // at least two dot-separated elements of [A-Za-z0-9_-], none empty or starting with a digit,
    // at most 255 characters.
    static bool isBusName(std::string_view id);
    // The object path of a D-Bus-activatable application: "/" and its id with "." as "/" and
    // "-" as "_" ("org.example.App-1" -> "/org/example/App_1").
    static std::string busObjectPath(std::string_view id);
    // The desktop entry file of an id in the XDG application folders ($XDG_DATA_HOME, default
    // ~/.local/share, then $XDG_DATA_DIRS, default /usr/local/share:/usr/share), or nothing.
    static std::optional<std::filesystem::path> findDesktopEntry(std::string_view id);
    // The desktop entry of the application whose windows carry the class `appClass`, found in
    // the XDG application folders (the user's first, files in name order): its StartupWMClass
    // equal to the class, else equal without regard to case, else its desktop id, else the last
    // dotted part of that id, else the file name of the program its Exec starts, each compared
    // without regard to case. Nothing when no entry matches.
    static std::optional<std::filesystem::path> findDesktopEntryForClass(std::string_view appClass);
    // What an identifier starts, or nothing when it names nothing launchable.
    static std::optional<Target> target(const std::string& identifier);
    // The argument vector for an identifier (target's), or nothing.
    static std::optional<std::vector<std::string>> resolve(const std::string& identifier);

private:
    // On the queue only (asserts it): one launch, start to end.
    void launchNow(const std::string& identifier);

    std::shared_ptr<AppActivation> activation_;
    SerialQueue queue_; // last: stopped before what its work uses goes
};

} // namespace zelto
