/*
 * Tests DesktopEntry::parse followed by commandLine. Each row gives an entry text and the argument
 * vector its Exec line should yield, or nothing where the entry is not a launchable application or
 * its Exec line cannot be read.
 */
#include "host/platform/linux/DesktopEntry.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

using Argv = std::vector<std::string>;

TEST(DesktopEntryTest, ExecLinesBecomeArgumentVectors) {
    struct Case {
        const char* name;
        std::string entry;
        std::optional<Argv> argv;
    };
    const std::string head = "[Desktop Entry]\nType=Application\nName=Calc\nIcon=calc-icon\n";
    // In the escapes row, the value unescaping first turns each doubled backslash into one, giving
    // sh -c "echo \$HOME \"x\"". The quoting rules then drop the backslashes left inside the
    // quotes, leaving echo $HOME "x".
    const std::vector<Case> cases = {
        {"plain", head + "Exec=gnome-calculator\n", Argv{"gnome-calculator"}},
        {"file codes dropped", head + "Exec=gedit %U --new-window %f\n",
         Argv{"gedit", "--new-window"}},
        {"quoted with spaces", head + "Exec=\"/opt/My App/run\" --flag \"a b\"\n",
         Argv{"/opt/My App/run", "--flag", "a b"}},
        {"escapes inside quotes", head + "Exec=sh -c \"echo \\\\$HOME \\\\\"x\\\\\"\"\n",
         Argv{"sh", "-c", "echo $HOME \"x\""}},
        {"icon, name, file, percent", head + "Exec=app %i --title=%c %k 100%%\n",
         Argv{"app", "--icon", "calc-icon", "--title=Calc", "/x/calc.desktop", "100%"}},
        {"value escape \\s", head + "Exec=app\\sone\n", Argv{"app", "one"}},
        {"first Exec wins, other groups ignored",
         head + "Exec=first\nExec=second\n[Desktop Action New]\nExec=third\n", Argv{"first"}},
        {"localised keys ignored", "[Desktop Entry]\nType=Application\nName[de]=X\nExec=app %c\n",
         Argv{"app"}},
        {"not an application", "[Desktop Entry]\nType=Link\nExec=app\n", std::nullopt},
        {"hidden", head + "Hidden=true\nExec=app\n", std::nullopt},
        {"no Exec", head, std::nullopt},
        {"unterminated quote", head + "Exec=\"app\n", std::nullopt},
        {"unknown field code", head + "Exec=app %z\n", std::nullopt},
        {"only field codes", head + "Exec=%U\n", std::nullopt},
        {"Exec outside the main group", "[Other]\nType=Application\nExec=app\n", std::nullopt},
    };
    // commandLine is given the entry's own path, which %k inserts. %i expands to --icon and the
    // Icon value, %c to the unlocalised Name, and the file and URL codes drop out.
    for (const auto& c : cases)
        EXPECT_EQ(DesktopEntry::parse(c.entry).commandLine("/x/calc.desktop"), c.argv) << c.name;
}

} // namespace
} // namespace zelto
