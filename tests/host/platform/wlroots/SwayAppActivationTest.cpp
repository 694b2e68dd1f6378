#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/platform/wlroots/WlrootsScreenContent.h"

namespace zelto {
namespace {

// The window a launch focuses: the application's that was in front last (the tree's order),
// matched on its whole app_id or class as the host state lists it; a window without one is never
// anyone's.
TEST(SwayAppActivationTest, AnApplicationIsFocusedThroughItsFrontmostWindow) {
    std::vector<SwayWindow> windows(4);
    const char* appIDs[] = {"org.zelto.Other", "foot", "", "foot"};
    for (std::size_t i = 0; i < windows.size(); ++i) {
        windows[i].conID = static_cast<std::int64_t>(i) + 10;
        windows[i].appID = appIDs[i];
    }
    const struct {
        const char* appID;
        std::int64_t conID; // 0: none
    } rows[] = {{"foot", 11}, {"org.zelto.Other", 10}, {"Foot", 0}, {"foo", 0}, {"", 0}};
    for (const auto& row : rows) {
        const auto found = swayApplicationWindow(windows, row.appID);
        EXPECT_EQ(found ? found->conID : 0, row.conID) << row.appID;
    }
}

} // namespace
} // namespace zelto
