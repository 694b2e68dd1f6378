#include "host/app/LoginItem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/TempDir.h"

namespace zelto {
namespace {

using test::readFile;
using test::TempDir;

TEST(LoginItem, FileBytes) {
    EXPECT_EQ(LoginItem::contents("/opt/zelto/bin/zelto-host"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Zelto Host\n"
              "Exec=\"/opt/zelto/bin/zelto-host\"\n"
              "Icon=app.zelto.host\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Characters the Exec line reserves inside quotes, and the field-code sign.
    const auto odd = LoginItem::contents("/home/a b/$x`y\"z\\w/100%/zelto-host");
    EXPECT_NE(odd.find("Exec=\"/home/a b/\\\\$x\\\\`y\\\\\"z\\\\\\\\w/100%%/zelto-host\"\n"),
              std::string::npos)
        << odd;
}

// The line of `entry` that starts with `key`, or "".
std::string entryLine(const std::string& entry, const std::string& key) {
    const auto at = entry.find("\n" + key);
    if (at == std::string::npos)
        return {};
    return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

// The application-menu entry the install script writes starts the same program, quoted the same
// way, with the same named icon as the "Start at login" entry, and the icon is where the theme
// looks for it.
TEST(LoginItem, MenuEntryMatchesTheAutostartEntry) {
    std::filesystem::path source =
        std::getenv("ZELTO_SOURCE_DIR") ? std::getenv("ZELTO_SOURCE_DIR") : ZELTO_TEST_SOURCE_DIR;
    TempDir home("zelto-menu");
    const auto binary = home.path() / "odd $dir`\\ 100%" / "zelto-host";
    std::filesystem::create_directories(binary.parent_path());
    { std::ofstream(binary) << "#!/bin/sh\n"; }
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    const std::string command = "XDG_DATA_HOME='" + (home.path() / "data").string() + "' '" +
                                (source / "scripts/install-desktop-entry.sh").string() + "' '" +
                                binary.string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const std::string menu = readFile(home.path() / "data/applications/app.zelto.host.desktop");
    const std::string autostart = LoginItem::contents(binary);
    EXPECT_EQ(menu.rfind("[Desktop Entry]\n", 0), 0u) << menu;
    EXPECT_EQ(entryLine(menu, "Exec="), entryLine(autostart, "Exec=")) << menu;
    EXPECT_EQ(entryLine(menu, "Icon="), "Icon=app.zelto.host");
    EXPECT_EQ(entryLine(autostart, "Icon="), "Icon=app.zelto.host");
    EXPECT_TRUE(std::filesystem::exists(home.path() /
                                        "data/icons/hicolor/scalable/apps/app.zelto.host.svg"));

    // A path that is no program is refused, and nothing is written for it.
    const std::string refused = "XDG_DATA_HOME='" + (home.path() / "other").string() + "' '" +
                                (source / "scripts/install-desktop-entry.sh").string() +
                                "' /nonexistent/zelto-host 2>/dev/null";
    EXPECT_NE(std::system(refused.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "other/applications"));
}

// What the install script and "Start at login" put in the user's folders names a binary in the
// build tree; the uninstall script takes all three away again and leaves everything else.
TEST(LoginItem, UninstallScriptRemovesTheMenuEntryIconAndAutostartEntry) {
    std::filesystem::path source =
        std::getenv("ZELTO_SOURCE_DIR") ? std::getenv("ZELTO_SOURCE_DIR") : ZELTO_TEST_SOURCE_DIR;
    TempDir home("zelto-uninstall");
    const auto binary = home.path() / "build" / "zelto-host";
    std::filesystem::create_directories(binary.parent_path());
    { std::ofstream(binary) << "#!/bin/sh\n"; }
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    const std::string folders = "XDG_DATA_HOME='" + (home.path() / "data").string() +
                                "' XDG_CONFIG_HOME='" + (home.path() / "config").string() + "' ";
    const std::string install = folders + "'" +
                                (source / "scripts/install-desktop-entry.sh").string() + "' '" +
                                binary.string() + "' >/dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
    const LoginItem autostart(home.path() / "config", binary, home.path());
    autostart.install();
    const auto other = home.path() / "data/applications/someone.else.desktop";
    { std::ofstream(other) << "[Desktop Entry]\n"; }

    const std::string uninstall =
        folders + "'" + (source / "scripts/uninstall-desktop-entry.sh").string() + "' >/dev/null";
    ASSERT_EQ(std::system(uninstall.c_str()), 0) << uninstall;
    for (const char* gone : {"data/applications/app.zelto.host.desktop",
                             "data/icons/hicolor/scalable/apps/app.zelto.host.svg",
                             "config/autostart/app.zelto.host.desktop"})
        EXPECT_FALSE(std::filesystem::exists(home.path() / gone)) << gone;
    EXPECT_FALSE(autostart.installed());
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(binary));
    // Run again with nothing left, it succeeds and changes nothing.
    EXPECT_EQ(std::system(uninstall.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(LoginItem, RelativeStartPathIsMadeAbsolute) {
    EXPECT_EQ(LoginItem::absoluteExecutable("build/zelto-host", "/home/me/src"),
              "/home/me/src/build/zelto-host");
    EXPECT_EQ(LoginItem::absoluteExecutable("/usr/bin/zelto-host", "/home/me"),
              "/usr/bin/zelto-host");
}

TEST(LoginItem, InstallUninstallCycle) {
    TempDir config("zelto-login");
    const LoginItem item(config.path() / "config", "bin/zelto-host", "/srv/zelto");
    EXPECT_EQ(item.file(), config.path() / "config" / "autostart" / "app.zelto.host.desktop");
    EXPECT_FALSE(item.installed());

    item.install(); // creates the missing folders
    ASSERT_TRUE(item.installed());
    const auto first = readFile(item.file());
    EXPECT_EQ(first, LoginItem::contents("/srv/zelto/bin/zelto-host"));
    item.install(); // replaces the file with the same bytes
    EXPECT_EQ(readFile(item.file()), first);
    EXPECT_EQ(test::modeOf(item.file()), 0600);

    item.uninstall();
    EXPECT_FALSE(item.installed());
    item.uninstall(); // a missing file changes nothing
    EXPECT_FALSE(item.installed());
}

TEST(LoginItem, AnyFileCountsAsInstalledAndAFailedWriteLeavesNone) {
    TempDir config("zelto-login");
    const LoginItem item(config.path(), "/usr/bin/zelto-host", "/");
    std::filesystem::create_directories(item.file().parent_path());
    test::writeFile(item.file(), "not a desktop entry");
    EXPECT_TRUE(item.installed());
    item.uninstall();
    EXPECT_FALSE(item.installed());

    // "autostart" is a plain file: nothing can be written below it, and nothing is reported.
    TempDir blocked("zelto-login");
    test::writeFile(blocked.path() / "autostart", "");
    const LoginItem stuck(blocked.path(), "/usr/bin/zelto-host", "/");
    stuck.install();
    EXPECT_FALSE(stuck.installed());
}

} // namespace
} // namespace zelto
