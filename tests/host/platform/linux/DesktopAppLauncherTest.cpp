#include "host/platform/linux/DesktopAppLauncher.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/ScopedEnv.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

using test::ScopedEnv;

class DesktopAppLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zelto-launch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const fs::path& relative, const std::string& text, bool executable = false) {
        auto path = dir_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        if (executable)
            fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    fs::path dir_;
};

TEST_F(DesktopAppLauncherTest, DesktopIDsMayHoldOnlyLettersDigitsDotsUnderscoresAndDashes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"org.gnome.Calculator", true},
        {"firefox-esr", true},
        {"my_app.desktop", true},
        {"A1", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../../bin/sh", false},
        {"a/b", false},
        {"app name", false},
        {"app;rm", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& [id, valid] : cases)
        EXPECT_EQ(DesktopAppLauncher::isValidDesktopID(id), valid) << id;
}

TEST_F(DesktopAppLauncherTest, IdentifiersResolveThroughTheXdgApplicationFolders) {
    ScopedEnv home("XDG_DATA_HOME", (dir_ / "home").string());
    ScopedEnv dirs("XDG_DATA_DIRS", (dir_ / "sys1").string() + ":" + (dir_ / "sys2").string());
    write("home/applications/mine.desktop", "[Desktop Entry]\nType=Application\nExec=mine\n");
    write("sys1/applications/org.example.App.desktop",
          "[Desktop Entry]\nType=Application\nExec=first-app\n");
    write("sys2/applications/org.example.App.desktop",
          "[Desktop Entry]\nType=Application\nExec=second-app\n");
    write("sys2/applications/mine.desktop", "[Desktop Entry]\nType=Application\nExec=theirs\n");
    write("secret.desktop", "[Desktop Entry]\nType=Application\nExec=outside\n");

    EXPECT_EQ(DesktopAppLauncher::resolve("org.example.App"), Argv{"first-app"});
    EXPECT_EQ(DesktopAppLauncher::resolve("org.example.App.desktop"), Argv{"first-app"});
    EXPECT_EQ(DesktopAppLauncher::resolve("mine"), Argv{"mine"}); // the user's folder first
    EXPECT_FALSE(DesktopAppLauncher::resolve("com.unknown.App"));
    EXPECT_FALSE(DesktopAppLauncher::resolve("../secret"));
    EXPECT_FALSE(DesktopAppLauncher::resolve("..%2Fsecret"));
}

TEST_F(DesktopAppLauncherTest, WindowClassesFindTheEntryOfTheirApplication) {
    ScopedEnv home("XDG_DATA_HOME", (dir_ / "home").string());
    ScopedEnv dirs("XDG_DATA_DIRS", (dir_ / "sys").string());
    auto entry = [](const std::string& keys) {
        return "[Desktop Entry]\nType=Application\n" + keys + "\n";
    };
    write("home/applications/org.example.Files.desktop", entry("Exec=files %U"));
    write("sys/applications/debian-term.desktop", entry("Exec=/usr/bin/xterm -ls"));
    write("sys/applications/browser-esr.desktop",
          entry("Exec=/usr/lib/browser/browser-esr %u\nStartupWMClass=Browser-esr"));
    write("sys/applications/tool.desktop", entry("Exec=tool-by-name"));
    write("sys/applications/b-tool.desktop", entry("Exec=tool-by-class\nStartupWMClass=Tool"));
    write("sys/applications/a-tool.desktop", entry("Exec=tool-any-case\nStartupWMClass=TOOL"));
    write("sys/applications/ghost.desktop", entry("Exec=ghost\nStartupWMClass=Ghost\nHidden=true"));
    write("sys/applications/wrapped.desktop", entry("Exec=env LANG=C A=1 envapp %F"));

    struct Case {
        const char* appClass;
        std::optional<Argv> argv;
    };
    const Case cases[] = {
        {"Org.example.Files", Argv{"files"}},                  // the desktop id, any case
        {"Files", Argv{"files"}},                              // its last dotted part
        {"XTerm", Argv{"/usr/bin/xterm", "-ls"}},              // the program it starts
        {"Browser-esr", Argv{"/usr/lib/browser/browser-esr"}}, // StartupWMClass
        {"Tool", Argv{"tool-by-class"}}, // StartupWMClass exactly, before any case and id
        {"tool", Argv{"tool-by-name"}},  // a desktop id of its own comes first
        {"TOOL", Argv{"tool-any-case"}},
        {"Envapp", Argv{"env", "LANG=C", "A=1", "envapp"}},
        {"Ghost", std::nullopt}, // hidden entries are not applications
        {"Unknown", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopAppLauncher::resolve(c.appClass), c.argv) << c.appClass;
}

TEST_F(DesktopAppLauncherTest, ARunningApplicationIsBroughtForwardInsteadOfStartedAgain) {
    ScopedEnv home("XDG_DATA_HOME", (dir_ / "home").string());
    ScopedEnv dirs("XDG_DATA_DIRS", (dir_ / "sys").string());
    auto marker = dir_ / "started";
    auto script = write("bin/start", "#!/bin/sh\necho \"$1\" >> '" + marker.string() + "'\n", true);
    for (const char* name : {"Running", "Closed"})
        write(std::string("home/applications/") + name + ".desktop",
              "[Desktop Entry]\nType=Application\nExec=" + script.string() + " " + name + "\n");

    std::mutex mutex;
    std::vector<std::string> asked;
    DesktopAppLauncher launcher([&](const std::string& id) {
        std::lock_guard lock(mutex);
        asked.push_back(id);
        return id == "Running";
    });
    launcher.launch("Running");
    launcher.launch("Closed");
    launcher.launch(script.string()); // a path is started, never looked for among the running
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto started = [&] {
        std::ifstream in(marker);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    for (auto text = started(); std::count(text.begin(), text.end(), '\n') < 2; text = started()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A quiet moment after the two expected starts: a start of "Running" would show by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto lines = started();
    EXPECT_NE(lines.find("Closed\n"), std::string::npos);
    EXPECT_EQ(lines.find("Running"), std::string::npos);
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{"Running", "Closed"}));
}

TEST_F(DesktopAppLauncherTest, PathsNameADesktopEntryOrAnExecutable) {
    auto entry = write("Tool.desktop", "[Desktop Entry]\nType=Application\nExec=tool %k\n");
    auto program = write("bin/tool", "#!/bin/sh\n", true);
    auto plain = write("notes.txt", "text");
    EXPECT_EQ(DesktopAppLauncher::resolve(entry.string()), (Argv{"tool", entry.string()}));
    EXPECT_EQ(DesktopAppLauncher::resolve(program.string()), Argv{program.string()});
    EXPECT_FALSE(DesktopAppLauncher::resolve(plain.string()));              // not executable
    EXPECT_FALSE(DesktopAppLauncher::resolve((dir_ / "bin").string()));     // a folder
    EXPECT_FALSE(DesktopAppLauncher::resolve((dir_ / "missing").string())); // nothing there
}

TEST_F(DesktopAppLauncherTest, LaunchStartsTheProgramWithoutAShell) {
    // The script records the arguments it was given; a shell would have split or expanded them.
    auto marker = dir_ / "ran";
    auto script = write(
        "run me.sh", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + marker.string() + "'\n", true);
    DesktopAppLauncher launcher;
    launcher.launch(script.string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(marker) || fs::file_size(marker) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program did not run";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, script.string() + "|");
}

} // namespace
} // namespace zelto
