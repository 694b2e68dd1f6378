/*
 * Tests the panel-placement arithmetic on plain rectangles measured in points. position() takes
 * the icon's rectangle, the usable area and a panel size, and yields a frame, or nothing for a
 * panel that is too small. maximumHeight() gives the tallest panel that fits, and fallbackAnchor()
 * builds an anchor from a screen rectangle or from none. The second test passes maximumHeight()'s
 * answer back into position() to show that the two agree.
 */
#include "host/app/PanelPlacement.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(PanelPlacement, Position) {
    // A 1920 × 1080 screen whose top 26 points are a bar holding the tray.
    const PanelRect screen{0, 0, 1920, 1080};
    const PanelRect belowBar{0, 26, 1920, 1054};
    // In every row, x is the icon's centre less half the width, then kept 8 from the left and 8
    // from the right, with the right limit applied last. y is 6 past the greater of the icon's
    // bottom and the area's top, or 6 above the icon for a bottom tray. For the first row, 1920 -
    // 8 - 320 = 1592 and max(25, 26) + 6 = 32; for the bottom tray, 1054 - 6 - 300 = 748.
    const struct {
        const char* what;
        PanelRect anchor;
        PanelRect visible;
        double width, height;
        PanelRect expected;
    } rows[] = {
        {"icon at the right edge: 8 points from the right",
         {1897, 1, 22, 24},
         belowBar,
         320,
         400,
         {1592, 32, 320, 400}},
        {"icon in the middle: centred under it",
         {940, 2, 40, 22},
         belowBar,
         320,
         300,
         {800, 32, 320, 300}},
        {"icon at the left edge: 8 points from the left",
         {4, 2, 22, 22},
         belowBar,
         320,
         300,
         {8, 32, 320, 300}},
        {"top edge 6 below the usable area whatever the height",
         {940, -22, 40, 22},
         screen,
         320,
         777,
         {800, 6, 320, 777}},
        {"wider than the area less the margins: the right rule wins",
         {100, 0, 20, 20},
         {0, 30, 300, 500},
         320,
         200,
         {-28, 36, 320, 200}},
        {"a tray at the bottom: the panel stands above it",
         {1890, 1054, 24, 26},
         screen,
         320,
         300,
         {1592, 748, 320, 300}},
        {"halves round away from zero",
         {100.5, 0, 20, 20},
         {0.5, 10, 1000, 800},
         320,
         200,
         {9, 26, 320, 200}},
    };
    for (const auto& row : rows) {
        const auto frame = PanelPlacement::position(row.anchor, row.visible, row.width, row.height);
        ASSERT_TRUE(frame) << row.what;
        EXPECT_EQ(*frame, row.expected) << row.what << ": " << frame->x << "," << frame->y;
    }
}

// The tallest panel stays inside the usable area, 6 points clear of its far edge, and the panel
// of that height placed by position() fits exactly.
TEST(PanelPlacement, MaximumHeightFitsTheArea) {
    // Each expected height leaves 6 between icon and panel and 6 before the area's far edge, and
    // never goes below 0. For example, 1080 - 24 - 6 - 6 = 1044, and for a bottom tray 1054 - 6 -
    // 6 = 1042.
    const struct {
        const char* what;
        PanelRect anchor;
        PanelRect visible;
        double expected;
    } rows[] = {
        {"scale 2 on 1080 lines: a bar of 13 on a 540-point screen", {940, 1, 20, 11},
         {0, 13, 960, 527}, 515},
        {"icon inside the area: below the icon", {940, 2, 40, 22}, {0, 0, 1920, 1080}, 1044},
        {"tray at the bottom: above the icon", {1890, 1054, 24, 26}, {0, 0, 1920, 1080}, 1042},
        {"an area too small for any panel", {0, 0, 10, 10}, {0, 0, 100, 8}, 0},
    };
    for (const auto& row : rows) {
        const double height = PanelPlacement::maximumHeight(row.anchor, row.visible);
        EXPECT_EQ(height, row.expected) << row.what;
        // Heights of 10 or less are skipped, since position() gives no frame for them.
        if (height <= 10)
            continue;
        const auto frame = PanelPlacement::position(row.anchor, row.visible, 320, height);
        ASSERT_TRUE(frame) << row.what;
        EXPECT_GE(frame->y, row.visible.y) << row.what;
        EXPECT_LE(frame->bottom(), row.visible.bottom()) << row.what;
    }
}

TEST(PanelPlacement, NotYetLaidOutKeepsTheFrame) {
    const PanelRect area{0, 0, 1000, 800};
    // A side of 10 gives no frame and 11 gives one, so both the width and the height must exceed
    // 10.
    EXPECT_FALSE(PanelPlacement::position({0, 0, 10, 10}, area, 10, 300));
    EXPECT_FALSE(PanelPlacement::position({0, 0, 10, 10}, area, 320, 10));
    EXPECT_TRUE(PanelPlacement::position({0, 0, 10, 10}, area, 11, 11));
}

TEST(PanelPlacement, FallbackAnchor) {
    // The anchor is a 30 by 22 rectangle at y -22 whose x is 100 left of the screen's right edge;
    // with no screen, x is 700.
    EXPECT_EQ(PanelPlacement::fallbackAnchor(PanelRect{0, 0, 1440, 900}),
              (PanelRect{1340, -22, 30, 22}));
    EXPECT_EQ(PanelPlacement::fallbackAnchor(std::nullopt), (PanelRect{700, -22, 30, 22}));
}

} // namespace
} // namespace zelto
