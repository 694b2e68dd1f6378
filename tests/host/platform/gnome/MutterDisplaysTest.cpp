/*
 * Tests how mutter's display state becomes the program's displays, taken as monitors and logical
 * monitors. displaysFromState places each logical monitor at its x and y, sizes it from its
 * monitor's current mode according to layout mode, scale and transform, and names it from the
 * monitor's display name, vendor and product, or connector. Logical monitors with an unlit or
 * unknown monitor are dropped, and mirrored ones are merged. The last test builds a DisplayConfig
 * message of the wire shape by hand, reads it with parseDisplayState and then feeds the result to
 * displaysFromState, so parsing and layout are checked together.
 */
#include "host/platform/gnome/MutterDisplays.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>

namespace zelto {
namespace {

// Builds a monitor with its fields in struct order. Vendor and product default to "unknown" and
// the display name to empty, and the cases below check that these fall back to the connector as
// the name.
MutterMonitor monitor(std::string connector, int width, int height, std::string vendor = "unknown",
                      std::string product = "unknown", std::string displayName = {}) {
    return MutterMonitor{std::move(connector),
                         std::move(vendor),
                         std::move(product),
                         std::move(displayName),
                         width,
                         height};
}

// Builds a logical monitor, with transform 0 as the default, meaning no turn.
MutterLogicalMonitor logical(int x, int y, double scale, bool primary,
                             std::vector<std::string> connectors, std::uint32_t transform = 0) {
    return MutterLogicalMonitor{x, y, scale, transform, primary, std::move(connectors)};
}

TEST(MutterDisplaysTest, TwoMonitorsSideBySideInThePhysicalLayout) {
    MutterDisplayState state;
    state.monitors = {monitor("Meta-0", 1280, 720, "MetaVendor", "MetaVirtualMonitor"),
                      monitor("Meta-1", 800, 600, "DEL", "U2720Q", "Dell 27\"")};
    state.logicalMonitors = {logical(0, 0, 1.0, true, {"Meta-0"}),
                             logical(1280, 0, 1.0, false, {"Meta-1"})};
    // At scale 1.0 the bounds are the logical position plus the monitor's size, the main display
    // is the primary one, and the id is derived from the connector.
    const auto displays = displaysFromState(state);
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].connector, "Meta-0");
    EXPECT_EQ(displays[0].display.id, displayIDForConnector("Meta-0"));
    // With no display name, the name joins vendor and product with a space.
    EXPECT_EQ(displays[0].display.name, "MetaVendor MetaVirtualMonitor");
    EXPECT_EQ(displays[0].display.bounds, (Rect{0, 0, 1280, 720}));
    EXPECT_EQ(displays[0].display.pixelWidth, 1280);
    EXPECT_TRUE(displays[0].display.isMain);
    EXPECT_EQ(displays[1].display.name, "Dell 27\"");
    EXPECT_EQ(displays[1].display.bounds, (Rect{1280, 0, 800, 600}));
    EXPECT_FALSE(displays[1].display.isMain);
}

// Case by case: in layout mode 1, 2560x1600 at scale 2 gives bounds of 2560/2 by 1600/2, that is
// 1280x800, and the scale is 2. In layout mode 2 the bounds stay 2560x1600 and the scale is 1,
// while desktopScale still carries 2. A quarter turn gives 1080x1920 and a pixelWidth of 1080. For
// names, "Unknown Display" and an "unknown" product leave just "GSM", and all defaults leave the
// connector.
TEST(MutterDisplaysTest, ScaleTurnsNamesAndMissingPieces) {
    struct Case {
        const char* what;
        std::uint32_t layoutMode;
        MutterLogicalMonitor logical;
        MutterMonitor monitor;
        Rect bounds;
        std::int64_t pixelWidth;
        double scale;
        double desktopScale;
        std::string name;
    } cases[] = {
        {"logical layout at 2x: points are half the pixels", 1, logical(0, 0, 2.0, true, {"eDP-1"}),
         monitor("eDP-1", 2560, 1600, "BOE", "0x0a1b"), Rect{0, 0, 1280, 800}, 2560, 2.0, 2.0,
         "BOE 0x0a1b"},
        {"physical layout at 2x: points are pixels", 2, logical(0, 0, 2.0, true, {"eDP-1"}),
         monitor("eDP-1", 2560, 1600), Rect{0, 0, 2560, 1600}, 2560, 1.0, 2.0, "eDP-1"},
        {"a quarter turn swaps the sides", 2, logical(10, 20, 1.0, true, {"HDMI-1"}, 1),
         monitor("HDMI-1", 1920, 1080, "GSM", "unknown", "Unknown Display"),
         Rect{10, 20, 1080, 1920}, 1080, 1.0, 1.0, "GSM"},
        {"a flip alone keeps them", 2, logical(0, 0, 1.0, true, {"HDMI-1"}, 4),
         monitor("HDMI-1", 1920, 1080), Rect{0, 0, 1920, 1080}, 1920, 1.0, 1.0, "HDMI-1"},
    };
    // Each case gets a state of its own with one monitor and one logical monitor.
    for (const auto& c : cases) {
        MutterDisplayState state;
        state.layoutMode = c.layoutMode;
        state.monitors = {c.monitor};
        state.logicalMonitors = {c.logical};
        const auto displays = displaysFromState(state);
        ASSERT_EQ(displays.size(), 1u) << c.what;
        EXPECT_EQ(displays[0].display.bounds, c.bounds) << c.what;
        EXPECT_EQ(displays[0].display.pixelWidth, c.pixelWidth) << c.what;
        EXPECT_EQ(displays[0].display.scale, c.scale) << c.what;
        EXPECT_EQ(displays[0].display.desktopScale, c.desktopScale) << c.what;
        EXPECT_EQ(displays[0].display.name, c.name) << c.what;
    }

    // A logical monitor whose monitor is off or unknown is no display; without a primary one the
    // first display is the main one; a mirrored pair is one display (its first lit monitor).
    MutterDisplayState state;
    // DP-1 is 0x0, which makes it an unlit monitor. The second logical monitor names DP-9, which
    // is not in the list.
    state.monitors = {monitor("DP-1", 0, 0), monitor("DP-2", 1024, 768),
                      monitor("DP-3", 1024, 768)};
    state.logicalMonitors = {logical(0, 0, 1.0, false, {"DP-1"}),
                             logical(0, 0, 1.0, false, {"DP-9"}),
                             logical(0, 0, 1.0, false, {"DP-1", "DP-2", "DP-3"})};
    // Only the mirrored logical monitor remains, and it takes DP-2, its first lit monitor. Since
    // none is primary, it is the main display.
    const auto displays = displaysFromState(state);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].connector, "DP-2");
    EXPECT_TRUE(displays[0].display.isMain);
}

// A GetCurrentState reply as mutter sends it for two monitors side by side, the second one with a
// display name and two modes (the current one second), then read back.
TEST(MutterDisplaysTest, AStateReplyBuiltByHandReadsBack) {
    // Messages are made on an open connection: one end of a socket pair serves (nothing is sent).
    // Nobody answers the connection's authentication, so it is closed without a flush: a flush
    // would wait out the bus library's authentication timeout (90 s) first.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_close_unref)> bus(nullptr, &sd_bus_close_unref);
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    bus.reset(raw);
    // The same socket end serves for both input and output.
    ASSERT_GE(sd_bus_set_fd(raw, ends[0], ends[0]), 0);
    ASSERT_GE(sd_bus_start(raw), 0);
    sd_bus_message* made = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(raw, &made, "/org/gnome/Mutter/DisplayConfig",
                                        "org.gnome.Mutter.DisplayConfig", "State"),
              0);
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> message(made,
                                                                             &sd_bus_message_unref);
    sd_bus_message* m = made;
    // A failing append is recorded as a test failure. The ASSERT returns only from this lambda, so
    // the build goes on.
    auto ok = [](int rc) { ASSERT_GE(rc, 0); };
    // The leading "u" is the serial.
    ok(sd_bus_message_append(m, "u", 7u));
    // Each monitor is a struct of (connector, vendor, product, serial), its array of modes and its
    // properties.
    ok(sd_bus_message_open_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})"));
    struct Mode {
        const char* id;
        int width, height;
        bool current;
    };
    auto appendMonitor = [&](const char* connector, const char* vendor, const char* product,
                             std::vector<Mode> modes, const char* displayName) {
        ok(sd_bus_message_open_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}"));
        ok(sd_bus_message_append(m, "(ssss)", connector, vendor, product, "0x000"));
        ok(sd_bus_message_open_container(m, 'a', "(siiddada{sv})"));
        for (const auto& mode : modes) {
            ok(sd_bus_message_open_container(m, 'r', "siiddada{sv}"));
            ok(sd_bus_message_append(m, "siidd", mode.id, mode.width, mode.height, 60.0, 1.0));
            // Each mode lists two supported scales, 1.0 and 2.0.
            ok(sd_bus_message_append(m, "ad", 2, 1.0, 2.0));
            // Only the mode marked "is-current" gives the monitor's size. Meta-1 lists 1024x768
            // first, but the expected width is 800, from its current second mode.
            if (mode.current)
                ok(sd_bus_message_append(m, "a{sv}", 2, "is-preferred", "b", 1, "is-current", "b",
                                         1));
            else
                ok(sd_bus_message_append(m, "a{sv}", 1, "is-preferred", "b", 0));
            ok(sd_bus_message_close_container(m));
        }
        ok(sd_bus_message_close_container(m));
        // The display name travels in the monitor's properties next to "is-builtin".
        if (displayName)
            ok(sd_bus_message_append(m, "a{sv}", 2, "is-builtin", "b", 0, "display-name", "s",
                                     displayName));
        else
            ok(sd_bus_message_append(m, "a{sv}", 0));
        ok(sd_bus_message_close_container(m));
    };
    appendMonitor("Meta-0", "MetaVendor", "MetaVirtualMonitor", {{"1280x720@60", 1280, 720, true}},
                  nullptr);
    appendMonitor("Meta-1", "DEL", "U2720Q",
                  {{"1024x768@60", 1024, 768, false}, {"800x600@60", 800, 600, true}}, "Dell 27\"");
    ok(sd_bus_message_close_container(m));
    // Each logical monitor is x, y, scale, transform and primary, then one monitor spec and empty
    // properties. Meta-0 at 0,0 is primary; Meta-1 at 1280,0 is not.
    ok(sd_bus_message_open_container(m, 'a', "(iiduba(ssss)a{sv})"));
    ok(sd_bus_message_append(m, "(iiduba(ssss)a{sv})", 0, 0, 1.0, 0u, 1, 1, "Meta-0", "MetaVendor",
                             "MetaVirtualMonitor", "0x000", 0));
    ok(sd_bus_message_append(m, "(iiduba(ssss)a{sv})", 1280, 0, 1.0, 0u, 0, 1, "Meta-1", "DEL",
                             "U2720Q", "0x000", 0));
    ok(sd_bus_message_close_container(m));
    // Layout mode 2 gives bounds in pixels, so Meta-1 is 800x600 at scale 1.
    ok(sd_bus_message_append(m, "a{sv}", 2, "supports-mirroring", "b", 1, "layout-mode", "u", 2u));
    // Sealing makes the message readable; rewinding it as complete starts the reading from the
    // first field.
    ok(sd_bus_message_seal(m, 1, 0));
    ok(sd_bus_message_rewind(m, 1));

    const auto state = parseDisplayState(m);
    // state is a MutterDisplayState value, so the message and the connection can be released
    // before the checks.
    message.reset();
    bus.reset();
    ::close(ends[1]);
    ASSERT_EQ(state.monitors.size(), 2u);
    EXPECT_EQ(state.monitors[1].connector, "Meta-1");
    EXPECT_EQ(state.monitors[1].displayName, "Dell 27\"");
    EXPECT_EQ(state.monitors[1].width, 800);
    EXPECT_EQ(state.layoutMode, 2u);
    const auto displays = displaysFromState(state);
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].display.name, "MetaVendor MetaVirtualMonitor");
    EXPECT_EQ(displays[0].display.bounds, (Rect{0, 0, 1280, 720}));
    EXPECT_TRUE(displays[0].display.isMain);
    EXPECT_EQ(displays[1].display.name, "Dell 27\"");
    EXPECT_EQ(displays[1].display.bounds, (Rect{1280, 0, 800, 600}));
    EXPECT_FALSE(displays[1].display.isMain);
}

} // namespace
} // namespace zelto
