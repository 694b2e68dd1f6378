#include "host/app/LoginItem.h"

#include <gtest/gtest.h>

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
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Characters the Exec line reserves inside quotes, and the field-code sign.
    const auto odd = LoginItem::contents("/home/a b/$x`y\"z\\w/100%/zelto-host");
    EXPECT_NE(odd.find("Exec=\"/home/a b/\\\\$x\\\\`y\\\\\"z\\\\\\\\w/100%%/zelto-host\"\n"),
              std::string::npos)
        << odd;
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
