#include "host/services/system/HostStateBuilder.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

const ContentApplication kEditor{"Editor", "Editor", 100, true};
const ContentApplication kTray{"TrayTool", "TrayTool", 200, false};
const ContentApplication kIdle{"Idle", "Idle", 300, true};

ContentWindow window(std::uint32_t id, Rect frame, std::optional<std::string> title,
                     std::optional<ContentApplication> owner = kEditor, bool onScreen = true,
                     std::int32_t layer = 0) {
    return ContentWindow{id, layer, frame, std::move(title), std::move(owner), onScreen};
}

TEST(HostStateWindows, KeepsOrdinaryTitledWindowsOfRegularApplications) {
    struct Case {
        const char* what;
        ContentWindow window;
        bool listed;
    };
    const Case cases[] = {
        {"120 x 80 is listed", window(1, {0, 0, 120, 80}, "Doc"), true},
        {"119.9 wide is left out", window(2, {0, 0, 119.9, 300}, "Doc"), false},
        {"79.9 high is left out", window(3, {0, 0, 300, 79.9}, "Doc"), false},
        {"blank title is left out", window(4, {0, 0, 300, 300}, "  \t\n "), false},
        {"no title is left out", window(5, {0, 0, 300, 300}, std::nullopt), false},
        {"padded title is listed as it is", window(6, {0, 0, 300, 300}, "  Doc  "), true},
        {"accessory application is left out", window(7, {0, 0, 300, 300}, "Tray", kTray), false},
        {"no owner is left out", window(8, {0, 0, 300, 300}, "Orphan", std::nullopt), false},
        {"another layer is left out", window(9, {0, 0, 300, 300}, "Dock", kEditor, true, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShareableContent content;
        content.applications = {kEditor, kTray};
        content.windows = {c.window};
        const auto windows = HostStateBuilder::windowInfos(content);
        ASSERT_EQ(windows.size(), c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(windows[0].id, c.window.windowID);
            EXPECT_EQ(windows[0].title, *c.window.title);
            EXPECT_EQ(windows[0].appBundleID, "Editor");
            EXPECT_EQ(windows[0].appName, "Editor");
            EXPECT_EQ(windows[0].frame, c.window.frame);
        }
    }
}

TEST(HostStateWindows, OnScreenWindowsComeFirstInContentOrder) {
    ShareableContent content;
    content.applications = {kEditor, kIdle};
    content.windows = {window(1, {0, 0, 300, 300}, "a", kEditor, false),
                       window(2, {0, 0, 300, 300}, "b", kEditor, true),
                       window(3, {0, 0, 300, 300}, "c", kIdle, false),
                       window(4, {0, 0, 300, 300}, "d", kEditor, true)};
    const auto windows = HostStateBuilder::windowInfos(content);
    std::vector<std::uint32_t> ids;
    for (const auto& w : windows)
        ids.push_back(w.id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 4, 1, 3}));
    EXPECT_TRUE(windows[0].isOnScreen);
    EXPECT_FALSE(windows[3].isOnScreen);
}

TEST(HostStateApps, ListOnlyApplicationsWithListedWindowsWithCountsAndIcons) {
    ShareableContent content;
    content.applications = {kTray, kEditor, kIdle,
                            ContentApplication{"Hidden", "Hidden", 400, true}};
    content.windows = {
        window(1, {0, 0, 300, 300}, "one"), window(2, {0, 0, 300, 300}, "two"),
        window(3, {0, 0, 300, 300}, "off", kIdle, false),
        window(4, {0, 0, 300, 300}, "tray", kTray),
        window(5, {0, 0, 50, 50}, "tiny", ContentApplication{"Hidden", "Hidden", 400, true})};
    const auto windows = HostStateBuilder::windowInfos(content);
    std::vector<std::string> asked;
    const auto apps = HostStateBuilder::appInfos(
        content, windows, [&](const ContentApplication& app) -> std::optional<Bytes> {
            asked.push_back(app.bundleID);
            if (app.bundleID == "Editor")
                return Bytes{0x89, 'P'};
            return std::nullopt;
        });
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0], (RunningAppInfo{"Editor", "Editor", 100, 2, Bytes{0x89, 'P'}}));
    EXPECT_EQ(apps[1], (RunningAppInfo{"Idle", "Idle", 300, 1, std::nullopt}))
        << "an application whose windows are all off screen is still listed";
    EXPECT_EQ(asked, (std::vector<std::string>{"Editor", "Idle"}));
}

TEST(HostStateDisplays, CarryTheDisplaysWithTheDesktopsScale) {
    const auto displays = HostStateBuilder::displayInfos(
        {ContentDisplay{7, "DELL U2720Q", Rect{0, 0, 2560, 1440}, 2560, 1440, 1.0, true, 2.0},
         ContentDisplay{9, "HDMI-1", Rect{2560, 0, 1920, 1080}, 1920, 1080, 1.0, false}});
    EXPECT_EQ(displays, (std::vector<DisplayInfo>{{7, "DELL U2720Q", 2560, 1440, 2.0, true},
                                                  {9, "HDMI-1", 1920, 1080, 1.0, false}}));
}

} // namespace
} // namespace zelto
