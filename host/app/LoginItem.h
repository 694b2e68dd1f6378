#pragma once
// "Start at login": an autostart desktop entry in the user's configuration folder that starts the
// host's executable when the desktop session begins. It only writes, removes and detects that
// file; nothing is started or stopped now, so a change takes effect at the next login.
//
// Threads: every call is synchronous on the caller's thread (the main thread, from the panel).
#include <filesystem>
#include <string>

namespace zelto {

class LoginItem {
public:
    // The icon's name in the icon theme, installed with the application-menu entry
    // (scripts/install-desktop-entry.sh) as data/app.zelto.host.svg.
    static constexpr const char* kIconName = "app.zelto.host";

    // `configHome`: the folder that holds "autostart" ($XDG_CONFIG_HOME, or ~/.config).
    // `executable`: the host's executable as it was started; a relative path is taken relative to
    // `workingFolder`.
    LoginItem(std::filesystem::path configHome, std::filesystem::path executable,
              std::filesystem::path workingFolder);
    // The running user's item: $XDG_CONFIG_HOME when absolute, else ~/.config; the running
    // executable from /proc/self/exe, else `argv0` made absolute.
    static LoginItem forCurrentProcess(const std::string& argv0);

    std::filesystem::path file() const;
    // True when a file exists at the item's path, whatever it holds.
    bool installed() const;
    // Writes the entry atomically, replacing any earlier one; failures are logged, not returned.
    void install() const;
    // Removes the file; a missing file or any other failure is ignored.
    void uninstall() const;

    // The bytes of the desktop entry that starts `executable` (already absolute), with no
    // arguments.
    static std::string contents(const std::filesystem::path& executable);
    // `executable` when absolute, else `workingFolder` / `executable`.
    static std::filesystem::path absoluteExecutable(const std::filesystem::path& executable,
                                                    const std::filesystem::path& workingFolder);

private:
    std::filesystem::path configHome_;
    std::filesystem::path executable_;
    std::filesystem::path workingFolder_;
};

} // namespace zelto
