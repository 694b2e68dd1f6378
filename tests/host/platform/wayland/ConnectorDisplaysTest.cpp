/*
 * Tests how Wayland outputs named by connector become displays: a connector name hashes to a
 * display ID, and a point in the shared desktop space goes to the display whose bounds hold it or,
 * when none does, to the nearest one.
 */
#include "host/platform/wayland/ConnectorDisplays.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelto {
namespace {

// Sets only the connector name and bounds; every other field keeps its default.
ConnectorDisplay display(std::string connector, Rect bounds) {
    ConnectorDisplay d;
    d.connector = std::move(connector);
    d.display.bounds = bounds;
    return d;
}

TEST(ConnectorDisplaysTest, ConnectorIdsAreStableDistinctAndNonZero) {
    // FNV-1a of the name: the same value in every run (worked example: "Meta-0").
    EXPECT_EQ(displayIDForConnector("Meta-0"), displayIDForConnector(std::string("Meta-") + "0"));
    // An empty name folds in no byte, so it yields the hash's starting value.
    EXPECT_EQ(displayIDForConnector(""), 2166136261u);
    EXPECT_EQ(displayIDForConnector("a"), 0xe40c292cu);
    EXPECT_NE(displayIDForConnector("Meta-0"), displayIDForConnector("Meta-1"));
    EXPECT_NE(displayIDForConnector("DP-1"), 0u);
}

TEST(ConnectorDisplaysTest, APointGoesToTheDisplayThatHoldsItElseTheNearest) {
    // Bounds read as x, y, width, height: A spans x 0 to 1280 and B starts at 1280, so (1280, 0)
    // is B's and (1279.5, 719) still A's. For (1500, 700), A's right edge is 220 away but B's
    // bottom only 100, so B wins; for (1000, 5000), A lies 4280 above, nearer than B.
    const std::vector<ConnectorDisplay> displays = {display("A", Rect{0, 0, 1280, 720}),
                                                    display("B", Rect{1280, 0, 800, 600})};
    struct Case {
        double x, y;
        const char* connector;
    } cases[] = {
        {0, 0, "A"},       {1279.5, 719, "A"}, {1280, 0, "B"},   {2079, 599, "B"},
        {2500, 300, "B"},  {-50, 100, "A"},    {1500, 700, "B"}, // below B's bottom: B is nearer
        {1000, 5000, "A"},
    };
    for (const auto& c : cases) {
        const ConnectorDisplay* d = displayForPoint(displays, c.x, c.y);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->connector, c.connector) << c.x << "," << c.y;
    }
    // With no displays there is no nearest one, so the result is null.
    EXPECT_EQ(displayForPoint({}, 0, 0), nullptr);
}

} // namespace
} // namespace zelto
