/*
 * Checks the pure steps that turn captured content into a host state. windowInfos filters and
 * orders windows, and appInfos lists the applications behind the kept windows and asks for their
 * icons. readableTitle and jsonTextBytes bound titles by their JSON-escaped size, fitWithin trims
 * a state's window list to a message size, and displayInfos maps displays. Results are often
 * compared as whole ControlCoder messages, so every field of a trimmed state is checked and not
 * just its counts.
 */
#include "host/services/system/HostStateBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/json/Json.h"
#include "kit/protocol/ControlCoder.h"

namespace zelto {
namespace {

// The fourth field marks a regular application. kTray's false makes it an accessory whose windows
// are dropped, and kIdle owns the off-screen windows.
const ContentApplication kEditor{"Editor", "Editor", 100, true};
const ContentApplication kTray{"TrayTool", "TrayTool", 200, false};
const ContentApplication kIdle{"Idle", "Idle", 300, true};

// The defaults give an ordinary window (owned by kEditor, on screen, layer 0), so each row changes
// only the one property it tests.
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
    // The rows give the thresholds: width at least 120 and height at least 80, a title with a
    // non-whitespace character (kept untrimmed), a regular owner and layer 0. The sizes 119.9 and
    // 79.9 fall just short.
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
        // kTray is among the known applications, so the accessory row is left out because of its
        // kind and not because its owner is unknown.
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
    // Content order is 1, 2, 3, 4. The on-screen windows 2 and 4 move ahead in their order, then
    // the off-screen 1 and 3 follow, giving 2, 4, 1, 3.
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
    // Hidden is regular, but its only window is 50 x 50 and is dropped. Tray's window belongs to
    // an accessory. So neither is listed. The result follows content.applications order, Editor
    // before Idle, with counts 2 and 1 taken from the kept windows.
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

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A title is bounded by the bytes of its JSON text, escapes included, so a title of control bytes
// (six bytes each) is cut as surely as a long one; the cut never splits what a person sees as one
// character, and "…" says there was more.
TEST(HostStateTitles, ALongTitleIsCutOnAWholeCharacterWithinTheBound) {
    const std::string dots = "\xE2\x80\xA6";
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"; // two code points, one character
    const struct {
        const char* what;
        std::string title;
        std::string shown;
    } cases[] = {
        {"a short title as it is", "Notes \xE2\x80\x94 draft", "Notes \xE2\x80\x94 draft"},
        {"exactly the bound", std::string(512, 'a'), std::string(512, 'a')},
        {"one byte over", std::string(513, 'a'), std::string(509, 'a') + dots},
        {"control bytes, six each", std::string(200 * 1024, '\x01'),
         std::string(84, '\x01') + dots},
        {"quotes, two each", std::string(300, '"'), std::string(254, '"') + dots},
        {"two-byte letters", repeated("\xC3\xA9", 300), repeated("\xC3\xA9", 254) + dots},
        {"a flag is not split", repeated(flag, 100), repeated(flag, 63) + dots},
        {"bytes that are not UTF-8", std::string(200, '\xFF'),
         repeated("\xEF\xBF\xBD", 169) + dots},
        {"a short title that is not UTF-8", "a\xFF", "a\xEF\xBF\xBD"},
    };
    // The rows imply a 512-byte bound and a 3-byte ellipsis. For plain letters, 509 + 3 = 512.
    // Control bytes give 84 x 6 + 3 = 507, where 85 would give 513. Quotes and two-byte letters
    // give 254 x 2 + 3 = 511. Eight-byte flags give 63 x 8 + 3 = 507, where 64 would give 515.
    // Each invalid byte becomes 3 bytes, so 169 x 3 + 3 = 510.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto shown = HostStateBuilder::readableTitle(c.title);
        EXPECT_EQ(shown, c.shown);
        // What the coder writes: the bound holds for the bytes that travel.
        EXPECT_LE(toCompactJson(shown).size() - 2, kReadableTitleBytes);
    }
}

TEST(HostStateTitles, JsonTextBytesCountWhatTheCoderWrites) {
    // Every byte from 0 to 127 is included, so each control character, the quote and the backslash
    // take the escape width the coder actually writes.
    std::string every;
    for (int byte = 0; byte < 0x80; ++byte)
        every += static_cast<char>(byte);
    for (const std::string& text : {every, std::string("\xC3\xA9\xE2\x80\xA6\xF0\x9F\x87\xAB")}) {
        // Subtracting 2 removes the surrounding quote marks, leaving only the string's own text
        // bytes.
        EXPECT_EQ(HostStateBuilder::jsonTextBytes(text), toCompactJson(text).size() - 2);
    }
    // A window of the list carries its title so bounded.
    ShareableContent content;
    content.applications = {kEditor};
    // A 256 KiB title of control bytes comes out as the same 84-byte cut plus ellipsis, so
    // windowInfos applies the bound itself.
    content.windows = {window(1, {0, 0, 300, 300}, std::string(256 * 1024, '\x01'))};
    const auto windows = HostStateBuilder::windowInfos(content);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, std::string(84, '\x01') + "\xE2\x80\xA6");
}

// The lists of a host state that are too large for one message: window i belongs to application
// i % 3, each title as long as a list shows.
struct LongListState {
    HostState state;
    // Each application gets a 2000-byte icon and each window a 500-byte title. windowCount (count
    // + 2 - app) / 3 matches the i % 3 ownership; for 40 windows that gives 14, 13 and 13.
    explicit LongListState(std::size_t count) {
        state.displays = {DisplayInfo{1, "screen", 1280, 800, 1, true}};
        for (std::size_t app = 0; app < 3; ++app)
            state.apps.push_back(RunningAppInfo{
                "App" + std::to_string(app), "Application " + std::to_string(app),
                static_cast<std::int32_t>(100 + app),
                static_cast<std::int64_t>((count + 2 - app) / 3), Bytes(2000, 0x42)});
        for (std::size_t i = 0; i < count; ++i) {
            const auto app = "App" + std::to_string(i % 3);
            state.windows.push_back(WindowInfo{static_cast<std::uint32_t>(i), std::string(500, 't'),
                                               app, "Application", Rect{0, 0, 300, 300}, true});
        }
    }
};

// The state as fitting would make it, worked out the slow way: the first `kept` windows and the
// applications among them, counted anew.
HostState firstWindows(const HostState& whole, std::size_t kept) {
    // Copy, then truncate. Applications are rebuilt in whole.apps order, keeping only those with a
    // kept window and recounting windowCount. So one kept window yields only App0, with a count of
    // 1.
    HostState state = whole;
    state.windows.resize(kept);
    state.apps.clear();
    for (const auto& app : whole.apps) {
        std::int64_t count = 0;
        for (const auto& w : state.windows)
            count += w.appBundleID == app.bundleID;
        if (count > 0) {
            state.apps.push_back(app);
            state.apps.back().windowCount = count;
        }
    }
    return state;
}

std::size_t encodedSize(const HostState& state) {
    return ControlCoder::encode(ControlMessage::HostState{state}).size();
}

TEST(HostStateFit, AStateTooLargeKeepsTheFrontOfItsWindowsThatFitsAndTheirApplications) {
    const LongListState whole(40);
    const auto wholeSize = encodedSize(whole.state);
    // Limits that fall at different places: within the first window, so that the second window
    // brings its application, and one where everything fits.
    for (const std::size_t limit :
         {encodedSize(firstWindows(whole.state, 1)), encodedSize(firstWindows(whole.state, 2)) - 1,
          encodedSize(firstWindows(whole.state, 3)) + 100, wholeSize / 2, wholeSize - 1,
          wholeSize}) {
        SCOPED_TRACE(limit);
        auto state = whole.state;
        // fitWithin is expected to return 40 for every limit, however many windows it keeps, while
        // state itself is trimmed in place.
        EXPECT_EQ(HostStateBuilder::fitWithin(state, limit), 40u);
        // The expected count grows the prefix while it still encodes within the limit. The size
        // with one window keeps 1, and one byte below the size with two windows still keeps 1.
        std::size_t expected = 0;
        while (expected < 40 && encodedSize(firstWindows(whole.state, expected + 1)) <= limit)
            ++expected;
        EXPECT_EQ(state.windows.size(), expected);
        // Every limit here is at least the one-window size, so at least one window must survive.
        EXPECT_GT(expected, 0u);
        // Comparing whole messages also checks the trimmed application list and its recounted
        // windowCount.
        EXPECT_EQ(
            ControlCoder::encode(ControlMessage::HostState{state}),
            ControlCoder::encode(ControlMessage::HostState{firstWindows(whole.state, expected)}));
        EXPECT_LE(encodedSize(state), limit);
    }
}

TEST(HostStateFit, AStateThatFitsIsLeftAsItIs) {
    const LongListState small(40);
    auto state = small.state;
    // Without a limit argument, the default limit is one that 40 windows fit within, so the state
    // stays byte-for-byte unchanged.
    EXPECT_EQ(HostStateBuilder::fitWithin(state), 40u);
    EXPECT_EQ(ControlCoder::encode(ControlMessage::HostState{state}),
              ControlCoder::encode(ControlMessage::HostState{small.state}));
    // Exactly at the limit.
    EXPECT_EQ(HostStateBuilder::fitWithin(state, encodedSize(small.state)), 40u);
    EXPECT_EQ(state.windows.size(), 40u);
}

TEST(HostStateDisplays, CarryTheDisplaysWithTheDesktopsScale) {
    // The first display's last argument comes through as the scale 2.0. The second display omits
    // it and reports 1.0. Frames are not carried.
    const auto displays = HostStateBuilder::displayInfos(
        {ContentDisplay{7, "DELL U2720Q", Rect{0, 0, 2560, 1440}, 2560, 1440, 1.0, true, 2.0},
         ContentDisplay{9, "HDMI-1", Rect{2560, 0, 1920, 1080}, 1920, 1080, 1.0, false}});
    EXPECT_EQ(displays, (std::vector<DisplayInfo>{{7, "DELL U2720Q", 2560, 1440, 2.0, true},
                                                  {9, "HDMI-1", 1920, 1080, 1.0, false}}));
}

} // namespace
} // namespace zelto
