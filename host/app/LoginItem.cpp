/*
 * Writes and removes an XDG autostart desktop entry that starts this executable at login.
 * forCurrentProcess resolves the config home, the executable and the working folder. install makes
 * the executable absolute, quotes it on the Exec line, and replaces the entry file. If any step
 * fails, install logs the failure instead of throwing it.
 */
#include "host/app/LoginItem.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"

namespace zelto {

namespace {

// One argument of an Exec line: inside double quotes, the characters the desktop-entry format
// reserves there are escaped, then the value is escaped once more as a desktop-entry string
// (backslashes doubled); "%" is written "%%" so it is not taken for a field code.
std::string quotedExecArgument(const std::string& argument) {
    // The value is escaped in two passes. The first applies the Exec rules inside double quotes;
    // the second escapes the whole quoted value as a desktop-entry string. A backslash therefore
    // ends up as four: a\b becomes "a\\b", then "a\\\\b". A newline becomes \n only in the second
    // pass.
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (const char c : quoted) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

LoginItem::LoginItem(std::filesystem::path configHome, std::filesystem::path executable,
                     std::filesystem::path workingFolder)
    : configHome_(std::move(configHome)), executable_(std::move(executable)),
      workingFolder_(std::move(workingFolder)) {}

LoginItem LoginItem::forCurrentProcess(const std::string& argv0) {
    std::filesystem::path config;
    // Only an absolute XDG_CONFIG_HOME is used; a relative or unset one falls back to ~/.config,
    // as the XDG base directory rules require.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    else
        config = HostSupportPaths::homeFolder() / ".config";
    std::error_code error;
    // /proc/self/exe gives the path of the running binary. argv0 is used only when that link
    // cannot be read or is empty.
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty())
        executable = argv0;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    // If the current folder cannot be read, "/" becomes the base against which a relative
    // executable is resolved.
    if (error)
        cwd = "/";
    return LoginItem(std::move(config), std::move(executable), std::move(cwd));
}

std::filesystem::path LoginItem::file() const {
    return configHome_ / "autostart" / (std::string(Log::subsystem) + ".desktop");
}

bool LoginItem::installed() const {
    std::error_code error;
    // symlink_status counts a dangling symlink at the path as installed. On error, the status
    // reports not-found, so the result is false.
    return std::filesystem::exists(std::filesystem::symlink_status(file(), error));
}

std::filesystem::path LoginItem::absoluteExecutable(const std::filesystem::path& executable,
                                                    const std::filesystem::path& workingFolder) {
    if (executable.is_absolute())
        return executable;
    // For example, an executable "bin/host" with working folder /home/u gives /home/u/bin/host.
    return workingFolder / executable;
}

std::string LoginItem::contents(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zelto Host\n"
           "Exec=" +
           quotedExecArgument(executable.string()) +
           "\n"
           "Icon=" +
           std::string(kIconName) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void LoginItem::install() const {
    const auto path = file();
    try {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            throw std::system_error(error, "create " + path.parent_path().string());
        HostSupportPaths::replaceFile(path,
                                      contents(absoluteExecutable(executable_, workingFolder_)));
        Log::app.info("installed the autostart entry at %s", path.c_str());
    } catch (const std::exception& e) {
        Log::app.error("could not install the autostart entry: %s", e.what());
    }
}

void LoginItem::uninstall() const {
    std::error_code ignored;
    // Every error is ignored, including a file that is already gone.
    std::filesystem::remove(file(), ignored);
}

} // namespace zelto
