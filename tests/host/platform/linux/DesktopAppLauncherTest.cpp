/*
 * Tests DesktopAppLauncher against desktop entries written into a fresh temporary folder per test.
 * ScopedEnv points the XDG data variables at that folder so that only these entries are found. The
 * static checks (isValidDesktopID, resolve, isBusName, busObjectPath) are compared with tables of
 * expected answers. The launch tests run small shell scripts that append their arguments or
 * environment to a marker file, and they poll that file because launch returns before the started
 * program has written anything. RecordingActivation stands in for the desktop: it records which
 * ids were offered for bringing forward and which were asked for a token.
 */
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

// The desktop's part, recorded: what it was asked to bring forward and for which application a
// token; it brings forward only what `running` names, and hands out "token-for-<app id>" when
// `tokens` is set.
class RecordingActivation final : public AppActivation {
public:
    RecordingActivation(std::string running, bool tokens)
        : running_(std::move(running)), tokens_(tokens) {}
    bool bringForward(const std::string& appID) override {
        // Launches run side by side (see the token test), so every access to the recordings takes
        // the lock, and the getters below hand back copies taken under it.
        std::lock_guard lock(mutex_);
        forward_.push_back(appID);
        // Only the exact `running` id counts as open. In the forward test, "Running" returns true
        // and is not started, while "Closed" returns false and is started. With `running` empty,
        // as the token test builds it, every launch goes on to a start.
        return appID == running_;
    }
    std::string activationToken(const std::string& appID) override {
        std::lock_guard lock(mutex_);
        tokensFor_.push_back(appID);
        // The launcher takes an empty string to mean no token: the last block of the token test
        // shows both variables left unset then.
        return tokens_ ? "token-for-" + appID : "";
    }
    std::vector<std::string> forward() {
        std::lock_guard lock(mutex_);
        return forward_;
    }
    std::vector<std::string> tokensFor() {
        std::lock_guard lock(mutex_);
        return tokensFor_;
    }

private:
    const std::string running_;
    const bool tokens_;
    std::mutex mutex_;
    std::vector<std::string> forward_, tokensFor_;
};

// The lines `path` holds once it holds `count` of them (at most 10 s), then after a quiet moment,
// so a line too many would show.
std::string waitForLines(const fs::path& path, long count) {
    // A missing file reads as empty, because the stream fails to open and the iterators meet at
    // once, so the wait starts at zero lines before the program has created the file.
    const auto read = [&] {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Counts newlines, so a line written without its newline yet keeps the loop waiting.
    for (auto text = read(); std::count(text.begin(), text.end(), '\n') < count; text = read()) {
        // On timeout the failure is recorded but the partial text is returned, so the caller's own
        // expectations still run and show what arrived.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "not " << count << " lines in " << path << ": " << text;
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return read();
}

class DesktopAppLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer is passed writable and dir_
        // is taken from it only after the call; each test gets a folder of its own, which TearDown
        // removes with everything written into it.
        std::string pattern = (fs::temp_directory_path() / "zelto-launch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const fs::path& relative, const std::string& text, bool executable = false) {
        auto path = dir_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // permissions change and before any launcher reads or runs it.
        std::ofstream(path) << text;
        // owner_all gives the owner read, write and execute. Without execute, the launcher refuses
        // a path (see the notes.txt case) and the scripts' #! line could not run.
        if (executable)
            fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    fs::path dir_;
};

TEST_F(DesktopAppLauncherTest, DesktopIDsMayHoldOnlyLettersDigitsDotsUnderscoresAndDashes) {
    // The refused rows cover path separators, the bare . and .., a space, a semicolon, non-ASCII
    // bytes and the empty id.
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
    // Lookup goes to XDG_DATA_HOME/applications first, then to each XDG_DATA_DIRS entry from left
    // to right, and the first file found wins: org.example.App exists in both sys1 and sys2 and
    // resolves to sys1's first-app.
    ScopedEnv home("XDG_DATA_HOME", (dir_ / "home").string());
    ScopedEnv dirs("XDG_DATA_DIRS", (dir_ / "sys1").string() + ":" + (dir_ / "sys2").string());
    // mine.desktop exists both here and in sys2 (Exec=theirs), so its answer shows which folder is
    // read first.
    write("home/applications/mine.desktop", "[Desktop Entry]\nType=Application\nExec=mine\n");
    write("sys1/applications/org.example.App.desktop",
          "[Desktop Entry]\nType=Application\nExec=first-app\n");
    write("sys2/applications/org.example.App.desktop",
          "[Desktop Entry]\nType=Application\nExec=second-app\n");
    write("sys2/applications/mine.desktop", "[Desktop Entry]\nType=Application\nExec=theirs\n");
    // Lies at the top of the test folder, outside every applications folder, so only an id that
    // escaped one could reach it.
    write("secret.desktop", "[Desktop Entry]\nType=Application\nExec=outside\n");

    EXPECT_EQ(DesktopAppLauncher::resolve("org.example.App"), Argv{"first-app"});
    // The .desktop suffix is optional in the id; both spellings name the same file.
    EXPECT_EQ(DesktopAppLauncher::resolve("org.example.App.desktop"), Argv{"first-app"});
    EXPECT_EQ(DesktopAppLauncher::resolve("mine"), Argv{"mine"}); // the user's folder first
    EXPECT_FALSE(DesktopAppLauncher::resolve("com.unknown.App"));
    // "../secret" holds a slash and "..%2Fsecret" holds a percent sign, neither of which is an id
    // character, so neither reaches secret.desktop.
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
    // The class XTerm names no id and no StartupWMClass here; it matches, case aside, the file
    // name of the program that Exec starts, /usr/bin/xterm.
    write("sys/applications/debian-term.desktop", entry("Exec=/usr/bin/xterm -ls"));
    write("sys/applications/browser-esr.desktop",
          entry("Exec=/usr/lib/browser/browser-esr %u\nStartupWMClass=Browser-esr"));
    write("sys/applications/tool.desktop", entry("Exec=tool-by-name"));
    write("sys/applications/b-tool.desktop", entry("Exec=tool-by-class\nStartupWMClass=Tool"));
    write("sys/applications/a-tool.desktop", entry("Exec=tool-any-case\nStartupWMClass=TOOL"));
    // Hidden=true takes the entry out even though its StartupWMClass would match Ghost.
    write("sys/applications/ghost.desktop", entry("Exec=ghost\nStartupWMClass=Ghost\nHidden=true"));
    // The program matched is envapp, found past env and its NAME=value arguments. The whole line,
    // env included, is still what resolve returns, less the %F code.
    write("sys/applications/wrapped.desktop", entry("Exec=env LANG=C A=1 envapp %F"));

    struct Case {
        const char* appClass;
        std::optional<Argv> argv;
    };
    // Three entries compete for the tool classes: tool by its id, b-tool by StartupWMClass=Tool
    // and a-tool by StartupWMClass=TOOL. "Tool" matches b-tool's class exactly and beats the id
    // tool, which it matches only without case. "tool" matches the id exactly and beats both
    // classes, which it matches only without case. "TOOL" matches a-tool's class exactly.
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
    // The script appends its first argument as a line, so the marker lists what was started, in
    // the order the starts wrote.
    auto script = write("bin/start", "#!/bin/sh\necho \"$1\" >> '" + marker.string() + "'\n", true);
    for (const char* name : {"Running", "Closed"})
        write(std::string("home/applications/") + name + ".desktop",
              "[Desktop Entry]\nType=Application\nExec=" + script.string() + " " + name + "\n");

    auto desktop = std::make_shared<RecordingActivation>("Running", false);
    DesktopAppLauncher launcher(desktop);
    launcher.launch("Running");
    launcher.launch("Closed");
    // The script path is started with no argument, so it adds an empty line. That is why two lines
    // are awaited, Closed's and this one, and why Running must be absent from them.
    launcher.launch(script.string()); // a path is started, never looked for among the running
    const auto lines = waitForLines(marker, 2);
    EXPECT_NE(lines.find("Closed\n"), std::string::npos);
    EXPECT_EQ(lines.find("Running"), std::string::npos);
    // Only ids are offered to the desktop, in launch order; the path is not offered, and Closed is
    // offered even though it is then started.
    EXPECT_EQ(desktop->forward(), (std::vector<std::string>{"Running", "Closed"}));
}

// What is started carries the desktop's token for the entry's application, in both variables an
// application may read it from; where the desktop gives none, neither is set by the launch. An
// entry that asks to be started over the bus, where no bus service answers for it, is started by
// its Exec line with the same token.
TEST_F(DesktopAppLauncherTest, AStartCarriesTheDesktopsActivationToken) {
    ScopedEnv home("XDG_DATA_HOME", (dir_ / "home").string());
    ScopedEnv dirs("XDG_DATA_DIRS", (dir_ / "sys").string());
    // Unsetting both token variables keeps any inherited from the test's own environment out of
    // the marker, so a token seen there can only come from the launcher.
    ScopedEnv noToken("XDG_ACTIVATION_TOKEN", nullptr);
    ScopedEnv noStartupID("DESKTOP_STARTUP_ID", nullptr);
    // The bus address points at a socket that cannot exist, so the bus start of OverTheBus fails
    // and its Exec line is used instead.
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    auto marker = dir_ / "started";
    // ${VAR-unset} prints "unset" only when the variable is absent, not when it is set but empty,
    // so the marker tells a missing token from an empty one.
    auto script = write("bin/start",
                        "#!/bin/sh\necho \"$1 ${XDG_ACTIVATION_TOKEN-unset} "
                        "${DESKTOP_STARTUP_ID-unset}\" >> '" +
                            marker.string() + "'\n",
                        true);
    write("home/applications/org.zelto.Plain.desktop",
          "[Desktop Entry]\nType=Application\nExec=" + script.string() + " plain\n");
    write("home/applications/org.zelto.OverTheBus.desktop",
          "[Desktop Entry]\nType=Application\nDBusActivatable=true\nExec=" + script.string() +
              " bus\n");
    {
        auto desktop = std::make_shared<RecordingActivation>("", true);
        DesktopAppLauncher launcher(desktop);
        // The two starts run side by side; the second waits for the first's line so the file
        // holds them in a known order.
        launcher.launch("org.zelto.Plain");
        waitForLines(marker, 1);
        launcher.launch("org.zelto.OverTheBus");
        const auto lines = waitForLines(marker, 2);
        EXPECT_EQ(lines, "plain token-for-org.zelto.Plain token-for-org.zelto.Plain\n"
                         "bus token-for-org.zelto.OverTheBus token-for-org.zelto.OverTheBus\n");
        // One token request per start, in launch order, each for the entry's own id.
        EXPECT_EQ(desktop->tokensFor(),
                  (std::vector<std::string>{"org.zelto.Plain", "org.zelto.OverTheBus"}));
    }
    // Emptying the marker lets the next block count its single line from zero.
    fs::remove(marker);
    {
        DesktopAppLauncher launcher(std::make_shared<RecordingActivation>("", false));
        launcher.launch("org.zelto.Plain");
        // With tokens off, activationToken returns an empty string and the program sees neither
        // variable.
        EXPECT_EQ(waitForLines(marker, 1), "plain unset unset\n");
    }
}

TEST_F(DesktopAppLauncherTest, OnlyAnEntryWhoseIdIsABusNameIsActivatedOverTheBus) {
    // The object path is the id behind a leading slash, with each dot turned into a slash and each
    // dash into an underscore: org.example.My-App_2 gives /org/example/My_App_2.
    const struct {
        const char* id;
        bool busName;
        const char* path;
    } rows[] = {
        {"org.gnome.Calculator", true, "/org/gnome/Calculator"},
        {"org.example.My-App_2", true, "/org/example/My_App_2"},
        {"firefox", false, "/firefox"},                   // one element
        {"org..App", false, "/org//App"},                 // an empty element
        {"org.example.2App", false, "/org/example/2App"}, // an element starts with a digit
        {"org.example.", false, "/org/example/"},
        {"org/example.App", false, "/org/example/App"}, // not a desktop id at all
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DesktopAppLauncher::isBusName(row.id), row.busName) << row.id;
        // Paths are compared only for bus names; the other rows' paths are not checked.
        if (row.busName) {
            EXPECT_EQ(DesktopAppLauncher::busObjectPath(row.id), row.path) << row.id;
        }
    }
    // The name has two well-formed elements but 257 characters in all, more than the 255 that
    // D-Bus allows for a name, so length alone refuses it.
    EXPECT_FALSE(DesktopAppLauncher::isBusName("a." + std::string(255, 'b')));
}

TEST_F(DesktopAppLauncherTest, PathsNameADesktopEntryOrAnExecutable) {
    auto entry = write("Tool.desktop", "[Desktop Entry]\nType=Application\nExec=tool %k\n");
    auto program = write("bin/tool", "#!/bin/sh\n", true);
    auto plain = write("notes.txt", "text");
    // The entry file is not executable, yet it resolves through its contents, and %k becomes the
    // entry's own path, so the result is tool followed by that path.
    EXPECT_EQ(DesktopAppLauncher::resolve(entry.string()), (Argv{"tool", entry.string()}));
    // A program path comes back alone, as a one-element argument vector.
    EXPECT_EQ(DesktopAppLauncher::resolve(program.string()), Argv{program.string()});
    EXPECT_FALSE(DesktopAppLauncher::resolve(plain.string()));              // not executable
    EXPECT_FALSE(DesktopAppLauncher::resolve((dir_ / "bin").string()));     // a folder
    EXPECT_FALSE(DesktopAppLauncher::resolve((dir_ / "missing").string())); // nothing there
}

TEST_F(DesktopAppLauncherTest, LaunchStartsTheProgramWithoutAShell) {
    // The script records the arguments it was given; a shell would have split or expanded them.
    auto marker = dir_ / "ran";
    // The file name holds a space, and the script writes $0 and every argument, each followed by
    // |. A shell would have split the path at the space, so exactly the full path and one | means
    // the program was started by path with no arguments.
    auto script = write(
        "run me.sh", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + marker.string() + "'\n", true);
    DesktopAppLauncher launcher;
    launcher.launch(script.string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The script's > creates the file before printf writes into it, so an empty file means the
    // write has not happened yet and the loop keeps waiting.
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
