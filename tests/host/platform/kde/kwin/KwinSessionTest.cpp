#include "host/platform/kde/KdeEventPoster.h"
#include "host/platform/kde/KwinScript.h"
#include "host/platform/kde/KwinWayland.h"
#include "host/platform/kde/KwinWindows.h"
#include "tests/support/GtkTestWindow.h"
#include "tests/support/SyntheticEvents.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// Against the session's own kwin: run inside scripts/with-own-kwin.sh.
namespace zelto {
namespace {

using test::mouse;

bool insideKwin() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return std::getenv("WAYLAND_DISPLAY") && desktop && std::string(desktop) == "KDE";
}

TEST(KwinWaylandSessionTest, ReadsTheOutputsAndTheKeymapOfTheSessionsKwin) {
    if (!insideKwin())
        GTEST_SKIP() << "not inside a kwin session (scripts/with-own-kwin.sh)";
    KwinWayland wayland;
    const auto displays = displaysFromOutputs(wayland.outputs());
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].name, "Virtual-0");
    EXPECT_EQ(displays[0].bounds, (Rect{0, 0, 1280, 720}));
    EXPECT_FALSE(wayland.keymap().empty());
    EXPECT_EQ(placeKeysym(wayland.keymap(), XKB_KEY_A), (KeyPlacement{30, {42}}));
    EXPECT_TRUE(wayland.roundtrip());
    EXPECT_FALSE(wayland.outputsChanged());
}

// The GTK test window of the scenarios (full screen, logging what it receives) on the session's
// own kwin, and the host's poster, granted fake input by the desktop entry naming this program.
class KdeEventPosterOnKwin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideKwin())
            GTEST_SKIP() << "not inside a kwin session (scripts/with-own-kwin.sh)";
        const std::string source = ZELTO_TEST_SOURCE_DIR;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        ASSERT_EQ(
            std::system(
                (source + "/scripts/install-desktop-entry.sh '" + self + "' >/dev/null").c_str()),
            0);
        ASSERT_TRUE(window_.start("zelto-kde-window"));
        window_.waitFor({"mapped"});
    }

    test::GtkTestWindow window_;
};

TEST_F(KdeEventPosterOnKwin, PointerButtonsAndScrollsArriveWhereTheyWereSent) {
    using T = SyntheticEventType;
    auto poster = makeKdeEventPoster();
    ASSERT_TRUE(poster->isAvailable());
    // Where a click lands shows where the motion before it put the pointer. (The window logs
    // that it is mapped before kwin has made it full screen: a click before that lands
    // elsewhere, so the first one is repeated until it lands in the full-screen window.)
    std::string pressed;
    for (int attempt = 0; attempt < 20; ++attempt) {
        poster->post(mouse(T::mouseMoved, 320, 360));
        poster->post(mouse(T::leftMouseDown, 320, 360));
        poster->post(mouse(T::leftMouseUp, 320, 360));
        pressed = window_.waitFor({"button-press"}, std::chrono::seconds(1), false);
        if (pressed == "button-press x=320.0 y=360.0 button=1")
            break;
    }
    EXPECT_EQ(pressed, "button-press x=320.0 y=360.0 button=1");
    EXPECT_EQ(window_.waitFor({"button-release"}), "button-release x=320.0 y=360.0 button=1");
    poster->post(mouse(T::rightMouseDown, 1000, 10, 1));
    poster->post(mouse(T::rightMouseUp, 1000, 10, 1));
    EXPECT_EQ(window_.waitFor({"button-press"}), "button-press x=1000.0 y=10.0 button=3");
    // Two lines down (the client's wheel values are positive up).
    SyntheticEvent wheel = mouse(T::scrollWheel, 1000, 10);
    wheel.units = ScrollUnit::line;
    wheel.wheelCount = 1;
    wheel.wheel1 = -2;
    poster->post(wheel);
    const auto scrolled = window_.waitFor({"scroll "});
    EXPECT_TRUE(scrolled.find("dir=down") != std::string::npos ||
                (scrolled.find("dir=smooth") != std::string::npos &&
                 scrolled.find(",-") == std::string::npos))
        << scrolled;
}

// Two GTK test windows of their own processes on the session's kwin, listed and raised through
// the host's scripts.
class KwinWindowsOnKwin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideKwin())
            GTEST_SKIP() << "not inside a kwin session (scripts/with-own-kwin.sh)";
        first_ = open(firstWindow_, "zt-first");
        second_ = open(secondWindow_, "zt-second");
    }

    // Starts a window and waits until kwin lists it.
    pid_t open(test::GtkTestWindow& window, const std::string& title) {
        if (window.start({}, title))
            windowOf(window.pid());
        return window.pid();
    }

    // The process's window once kwin lists it (and gives it the focus it asks for when it
    // maps); fails the test after a generous deadline.
    KwinWindow windowOf(pid_t pid, bool active = false) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<KwinWindow> windows;
        while (std::chrono::steady_clock::now() < deadline) {
            windows = readKwinWindows();
            for (const auto& w : windows)
                if (w.pid == pid && (!active || w.active))
                    return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "kwin lists no window of process " << pid << " (active: " << active
                      << "); it lists " << windows.size();
        return {};
    }

    test::GtkTestWindow firstWindow_;
    test::GtkTestWindow secondWindow_;
    pid_t first_ = -1;
    pid_t second_ = -1;
};

TEST_F(KwinWindowsOnKwin, ListsTheWindowsFrontToBackAndRaisesOne) {
    windowOf(second_, true);
    auto windows = readKwinWindows();
    ASSERT_EQ(windows.size(), 2u);
    // The newer window is in front and active; both are the test program's, full screen.
    EXPECT_EQ(windows[0].pid, second_);
    EXPECT_EQ(windows[0].caption, "zt-second");
    EXPECT_TRUE(windows[0].active);
    EXPECT_EQ(windows[1].pid, first_);
    EXPECT_EQ(windows[1].caption, "zt-first");
    EXPECT_FALSE(windows[1].active);
    for (const auto& w : windows) {
        EXPECT_EQ(w.resourceClass, "gnome_test_window.py");
        EXPECT_EQ(w.frame, (Rect{0, 0, 1280, 720}));
        EXPECT_EQ(w.internalID.size(), 38u) << w.internalID;
    }

    EXPECT_TRUE(activateKwinWindow(windows[1].internalID));
    windowOf(first_, true);
    windows = readKwinWindows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].pid, first_);
    EXPECT_TRUE(windows[0].active);

    // Through the window control, as a window stream raises its application.
    KwinWindowControl control([] { return std::vector<ContentDisplay>{}; });
    EXPECT_EQ(control.frontmostPID(), first_);
    control.activate(second_);
    windowOf(second_, true);
    EXPECT_EQ(control.frontmostPID(), second_);
    EXPECT_EQ(control.mainWindow(first_), kwinWindowID(windows[0].internalID));

    EXPECT_FALSE(activateKwinWindow("{00000000-0000-0000-0000-000000000000}"));
    EXPECT_THROW(activateKwinWindow("\"); workspace.activeClient = null; //"), KwinError);
}

TEST_F(KwinWindowsOnKwin, AScriptsFailureIsReportedAndNothingIsLeftBehind) {
    try {
        runKwinScript("undefinedFunction();");
        ADD_FAILURE() << "a failing script reported nothing";
    } catch (const KwinError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("kwin's script failed: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("undefinedFunction"), std::string::npos) << e.what();
    }
    // A script that never reports ends at its deadline.
    EXPECT_THROW(runKwinScript("var quiet = 1;", std::chrono::milliseconds(500)), KwinError);
    EXPECT_EQ(runKwinScript("zeltoReport('a' + 'b');"), "ab");
    // Every script's file is gone once it ran.
    for (const auto& entry : std::filesystem::directory_iterator(std::getenv("XDG_RUNTIME_DIR")))
        EXPECT_EQ(entry.path().filename().string().rfind("zelto-kwin-", 0), std::string::npos)
            << entry.path();
}

// kwin's scripting service as another program uses it, through busctl: what it prints.
std::string scripting(const std::string& arguments) {
    const std::string command = "busctl --user call org.kde.KWin " + arguments + " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// A script of another program's, loaded as any program loads one; its number in kwin.
int loadOthersScript(const std::string& name) {
    const std::string file = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name + ".js";
    std::ofstream(file) << "print(\"" << name << " ran\");\n";
    const std::string out =
        scripting("/Scripting org.kde.kwin.Scripting loadScript ss " + file + " " + name);
    EXPECT_EQ(out.rfind("i ", 0), 0u) << out;
    return out.rfind("i ", 0) == 0 ? std::stoi(out.substr(2)) : -1;
}

void unloadOthersScript(const std::string& name) {
    EXPECT_EQ(scripting("/Scripting org.kde.kwin.Scripting unloadScript s " + name), "b true\n");
    // kwin drops it from its list a moment later.
    for (int i = 0; i < 100 && scripting("/Scripting org.kde.kwin.Scripting isScriptLoaded s " +
                                         name) != "b false\n";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Whether kwin's log (scripts/with-own-kwin.sh keeps it) says the script `name` ran.
bool othersScriptRan(const std::string& name) {
    std::ifstream log(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/logs/kwin.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return text.find(name + " ran") != std::string::npos;
}

// The numbered script objects kwin has.
std::string scriptObjects() {
    // busctl prints the text quoted, its quotes escaped.
    std::string xml = scripting("/ org.freedesktop.DBus.Introspectable Introspect");
    for (auto at = xml.find("\\\""); at != std::string::npos; at = xml.find("\\\"", at))
        xml.erase(at, 1);
    std::string numbered;
    for (int n : kwinScriptNumbers(xml, ""))
        numbered += "/" + std::to_string(n) + " ";
    return numbered;
}

TEST(KwinScriptOnKwin, AScriptIsNeverRunUnderANumberAnotherScriptStillHolds) {
    if (!insideKwin())
        GTEST_SKIP() << "not inside a kwin session (scripts/with-own-kwin.sh)";
    // kwin numbers a script by how many are loaded: with A unloaded, the next script is given
    // B's number while B still holds it.
    const int a = loadOthersScript("others-a");
    const int b = loadOthersScript("others-b");
    EXPECT_EQ(b, a + 1);
    unloadOthersScript("others-a");
    EXPECT_EQ(runKwinScript("zeltoReport('ours');"), "ours");
    // B is untouched: not started by the host, and still there to be started by its owner.
    EXPECT_EQ(scriptObjects(), "/" + std::to_string(b) + " ");
    EXPECT_FALSE(othersScriptRan("others-b"));
    EXPECT_EQ(scripting("/" + std::to_string(b) + " org.kde.kwin.Script run"), "");
    for (int i = 0; i < 100 && !othersScriptRan("others-b"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(othersScriptRan("others-b"));
    unloadOthersScript("others-b");
    EXPECT_EQ(runKwinScript("zeltoReport('after');"), "after");
    // Nothing of the host's is left loaded.
    EXPECT_EQ(scriptObjects(), "");
    EXPECT_EQ(loadOthersScript("others-c"), a);
    unloadOthersScript("others-c");
}

TEST(KwinScriptOnKwin, ScriptsRunFromManyThreadsAtOnceEachReportTheirOwn) {
    if (!insideKwin())
        GTEST_SKIP() << "not inside a kwin session (scripts/with-own-kwin.sh)";
    // As the window list's polling and a launch's raise overlap in the host.
    constexpr int kThreads = 3;
    constexpr int kRuns = 12;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &got] {
            for (int i = 0; i < kRuns; ++i) {
                const std::string mine = std::to_string(t) + "." + std::to_string(i);
                try {
                    got[t].push_back(runKwinScript("zeltoReport('" + mine + "');"));
                } catch (const KwinError& e) {
                    got[t].push_back(mine + " failed: " + e.what());
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRuns; ++i)
            EXPECT_EQ(got[t][i], std::to_string(t) + "." + std::to_string(i));
    EXPECT_EQ(scriptObjects(), "");
}

} // namespace
} // namespace zelto
