/*
 * Checks how the JSON reports of kwin's scripts are read, and what the host builds from them,
 * mostly without a compositor. A window list becomes KwinWindow records sorted front to back. An
 * application's frontmost window is found by exact class. Malformed reports throw KwinError naming
 * the reason, and an activation report reads as a boolean. Window numbers are stable hashes of
 * kwin's ids. The content snapshot groups windows into one application per class and process. The
 * last test needs no kwin: with an unreachable session bus, a failed bringForward costs one line
 * on standard error.
 */
#include "host/platform/kde/KwinWindows.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"

namespace zelto {
namespace {

// What the list script reported on kwin 5.27 for the GTK test window (a Wayland window) and an
// Xwayland terminal opened after it and now behind it, trimmed of nothing.
const std::string kTwoWindows =
    R"({"windows":[)"
    R"({"id":"{109b571e-edfb-431c-afbc-26b69ba9f15c}","class":"gnome_test_window.py","pid":23563,)"
    R"("caption":"zt-evclient","x":0,"y":0,"width":1280,"height":720,"active":true,)"
    R"("minimized":false,"stacking":1},)"
    R"({"id":"{2f0e86a4-4a3c-4b1e-9d0b-5b8f0c6b1e11}","class":"xterm","pid":23600,)"
    R"("caption":"","x":10.5,"y":-20,"width":484,"height":316,"active":false,)"
    R"("minimized":true,"stacking":0}]})";

TEST(KwinWindowsTest, AReportBecomesTheWindowsFrontToBack) {
    const auto windows = parseKwinWindows(kTwoWindows);
    ASSERT_EQ(windows.size(), 2u);
    // The Wayland window has the higher stacking value (1 over 0), so it comes first even though
    // it is listed first anyway.
    EXPECT_EQ(windows[0],
              (KwinWindow{"{109b571e-edfb-431c-afbc-26b69ba9f15c}", "gnome_test_window.py", 23563,
                          "zt-evclient", Rect{0, 0, 1280, 720}, true, false}));
    // A fractional x, a negative y and an empty caption are all kept as reported.
    EXPECT_EQ(windows[1], (KwinWindow{"{2f0e86a4-4a3c-4b1e-9d0b-5b8f0c6b1e11}", "xterm", 23600, "",
                                      Rect{10.5, -20, 484, 316}, false, true}));

    // kwin lists its windows oldest first: the stacking places, not the list, give the order.
    const std::string reordered =
        R"({"windows":[{"id":"{a}","x":0,"y":0,"width":1,"height":1,"stacking":2},)"
        R"({"id":"{b}","x":0,"y":0,"width":1,"height":1,"stacking":7},)"
        R"({"id":"{c}","x":0,"y":0,"width":1,"height":1,"stacking":4}]})";
    std::vector<std::string> ids;
    for (const auto& w : parseKwinWindows(reordered))
        ids.push_back(w.internalID);
    // Order is by descending stacking value: 7 ({b}), 4 ({c}), 2 ({a}).
    EXPECT_EQ(ids, (std::vector<std::string>{"{b}", "{c}", "{a}"}));
    // An empty list is a valid report, not an error.
    EXPECT_TRUE(parseKwinWindows(R"({"windows":[]})").empty());
}

// The window a launch brings forward: the application's that was in front last, matched on its
// whole class as the host state lists it; a window without a class is never anyone's.
TEST(KwinWindowsTest, AnApplicationIsBroughtForwardByItsFrontmostWindow) {
    const auto windows = parseKwinWindows(
        R"({"windows":[{"id":"{a}","class":"org.zelto.Other","x":0,"y":0,"width":1,"height":1,"stacking":4},)"
        R"({"id":"{b}","class":"foot","x":0,"y":0,"width":1,"height":1,"stacking":3},)"
        R"({"id":"{c}","class":"","x":0,"y":0,"width":1,"height":1,"stacking":2},)"
        R"({"id":"{d}","class":"foot","x":0,"y":0,"width":1,"height":1,"stacking":1}]})");
    const struct {
        const char* appID;
        const char* window; // nullptr: none
    } rows[] = {{"foot", "{b}"},
                {"org.zelto.Other", "{a}"},
                {"Foot", nullptr},
                {"foo", nullptr},
                {"", nullptr}};
    // "foot" picks {b} (stacking 3) over {d} (stacking 1). "Foot" and "foo" find nothing, so
    // matching is neither case-insensitive nor by prefix. "" does not pick {c}, whose class is
    // empty.
    for (const auto& row : rows) {
        const auto found = kwinApplicationWindow(windows, row.appID);
        EXPECT_EQ(found ? found->internalID : std::string(), row.window ? row.window : "")
            << row.appID;
    }
}

// The root must be an object with a "windows" array, and each entry needs an id and numeric
// coordinates; a missing id or a string x fails the whole report.
TEST(KwinWindowsTest, ReportsThatAreNotWindowListsAreErrorsSayingWhy) {
    const struct {
        const char* report;
        const char* says;
    } rows[] = {
        {"", "unreadable"},
        {"[1,2]", "unreadable"},
        {R"({"activated":true})", "no window list"},
        {R"({"windows":{}})", "no window list"},
        {R"({"windows":[{"x":0,"y":0,"width":1,"height":1}]})", "unreadable window"},
        {R"({"windows":[{"id":"{a}","x":"0","y":0,"width":1,"height":1}]})", "unreadable window"},
    };
    for (const auto& row : rows) {
        try {
            parseKwinWindows(row.report);
            // Reaching this line means the report was accepted instead of throwing.
            ADD_FAILURE() << "accepted " << row.report;
        } catch (const KwinError& e) {
            EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos)
                << row.report << ": " << e.what();
        }
    }
}

TEST(KwinWindowsTest, AnActivationReportSaysWhetherTheWindowWasFound) {
    // The "activated" field must be a boolean; a string or a missing field throws rather than
    // reading as false.
    EXPECT_TRUE(parseKwinActivation(R"({"activated":true})"));
    EXPECT_FALSE(parseKwinActivation(R"({"activated":false})"));
    EXPECT_THROW(parseKwinActivation(R"({"activated":"yes"})"), KwinError);
    EXPECT_THROW(parseKwinActivation(R"({"windows":[]})"), KwinError);
}

TEST(KwinWindowsTest, AWindowsNumberIsItsIdsStableHash) {
    // The value is pinned so that the same id maps to the same number across runs and builds.
    EXPECT_EQ(kwinWindowID("{109b571e-edfb-431c-afbc-26b69ba9f15c}"), 3451721699u);
    EXPECT_NE(kwinWindowID("{109b571e-edfb-431c-afbc-26b69ba9f15c}"),
              kwinWindowID("{2f0e86a4-4a3c-4b1e-9d0b-5b8f0c6b1e11}"));
}

TEST(KwinWindowsTest, WindowsBringTheirApplicationsOnePerClassAndProcess) {
    // Before the edits, kTwoWindows parses to the test window (pid 23563) in front and xterm (pid
    // 23600) behind.
    auto windows = parseKwinWindows(kTwoWindows);
    // A second instance of the test window's program in front of the others, and a second
    // window of the first instance behind them.
    windows.insert(windows.begin(), KwinWindow{"{c}", "gnome_test_window.py", 24000, "zt-second",
                                               Rect{0, 0, 640, 720}, false, false});
    windows.push_back(KwinWindow{"{d}", "gnome_test_window.py", 23563, "zt-dialog",
                                 Rect{100, 100, 300, 200}, false, false});
    // The display is passed through to the content unchanged.
    const ContentDisplay display{1230296105u, "Virtual-0", Rect{0, 0, 1280, 720}, 1280, 720};
    const auto content = kwinContent({display}, windows);
    ASSERT_EQ(content.displays.size(), 1u);
    EXPECT_EQ(content.displays[0].name, "Virtual-0");
    // Applications follow the windows front to back, one per class and process: 24000 first, then
    // 23563. The dialog {d} joins 23563 rather than adding a fourth.
    EXPECT_EQ(content.applications,
              (std::vector<ContentApplication>{
                  {"gnome_test_window.py", "gnome_test_window.py", 24000, true},
                  {"gnome_test_window.py", "gnome_test_window.py", 23563, true},
                  {"xterm", "xterm", 23600, true}}));
    ASSERT_EQ(content.windows.size(), 4u);
    std::vector<std::int32_t> owners;
    for (const auto& w : content.windows) {
        ASSERT_TRUE(w.owningApplication);
        owners.push_back(w.owningApplication->processID);
    }
    // Each window points to its own process's application, including the trailing dialog.
    EXPECT_EQ(owners, (std::vector<std::int32_t>{24000, 23563, 23600, 23563}));
    EXPECT_EQ(content.windows[1].windowID, kwinWindowID("{109b571e-edfb-431c-afbc-26b69ba9f15c}"));
    EXPECT_EQ(content.windows[1].title, "zt-evclient");
    EXPECT_EQ(content.windows[1].frame, (Rect{0, 0, 1280, 720}));
    // A window that is not minimised counts as on screen.
    EXPECT_TRUE(content.windows[1].isOnScreen);
    // A minimised window without a caption: listed, off screen, with no title.
    EXPECT_FALSE(content.windows[2].title);
    // The insert at the front moved xterm to index 2; being minimised, it is off screen.
    EXPECT_FALSE(content.windows[2].isOnScreen);
    EXPECT_EQ(content.windows[2].owningApplication->bundleID, "xterm");
}

TEST(KwinWindowsTest, ARunningApplicationKwinCouldNotBringForwardIsSaidOnStandardError) {
    // No session bus to find kwin on; the host is not verbose.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelto-no-bus");
    test::LogCapture log;
    // The trailing newline in the id must not break the log line.
    EXPECT_FALSE(KwinAppActivation().bringForward("org.example.Editor\n"));
    const std::string said = log.standardError();
    // The line starts with the prefix and the id, with its newline written as a backslash and "n",
    // followed by the reason.
    EXPECT_EQ(said.rfind("[zelto] kwin did not bring org.example.Editor\\n forward: "
                         "cannot connect to the session bus: ",
                         0),
              0u)
        << said;
    // The only newline is the one that ends the line.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

} // namespace
} // namespace zelto
