#include "host/app/DesktopChoice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "host/platform/CaptureStream.h"
#include "host/platform/WindowsOnlyScreenContent.h"
#include "host/platform/gnome/GnomeDesktop.h"
#include "host/platform/gnome/GnomeDisplayControl.h"
#include "host/platform/gnome/GnomeScreenContent.h"
#include "host/platform/kde/KdeDesktop.h"
#include "host/platform/kde/KdeScreenContent.h"
#include "host/platform/kde/KwinWindows.h"
#include "host/platform/wayland/UnservedWaylandDesktop.h"
#include "host/platform/wayland/WaylandEventPoster.h"
#include "host/platform/wlroots/WlrootsDesktop.h"
#include "host/platform/wlroots/WlrootsScreenContent.h"
#include "host/platform/x11/X11AppActivation.h"
#include "host/platform/x11/X11Desktop.h"
#include "host/platform/x11/X11DisplayControl.h"
#include "host/platform/x11/X11Pasteboard.h"
#include "host/platform/x11/X11ScreenContent.h"
#include "host/platform/x11/X11WindowControl.h"
#include "host/platform/x11/XTestPoster.h"

namespace zelto {
namespace {

enum class Family { x11, gnome, kde, wlroots, unserved };

std::ostream& operator<<(std::ostream& out, Family family) {
    constexpr const char* names[] = {"x11", "gnome", "kde", "wlroots", "unserved"};
    return out << names[static_cast<int>(family)];
}

Family familyOf(const Desktop* desktop) {
    if (dynamic_cast<const GnomeDesktop*>(desktop))
        return Family::gnome;
    if (dynamic_cast<const KdeDesktop*>(desktop))
        return Family::kde;
    if (dynamic_cast<const WlrootsDesktop*>(desktop))
        return Family::wlroots;
    if (dynamic_cast<const UnservedWaylandDesktop*>(desktop))
        return Family::unserved;
    EXPECT_NE(dynamic_cast<const X11Desktop*>(desktop), nullptr);
    return Family::x11;
}

// The facts of one case: unset and absent unless named; the compositor answers where one is
// named, the X display does not open.
struct Facts {
    const char* waylandDisplay = nullptr;
    const char* sessionType = nullptr;
    const char* swaySock = nullptr;
    const char* currentDesktop = nullptr;
    bool busHasRemoteDesktop = false;
    bool registryHasScreencopy = false;
    bool busHasKwin = false;
    bool waylandAnswers = true;
    bool xDisplayOpens = false;
    const char* xDisplay = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Facts& f) {
    const auto value = [](const char* v) { return v ? v : "(unset)"; };
    return out << "WAYLAND_DISPLAY " << value(f.waylandDisplay) << ", XDG_SESSION_TYPE "
               << value(f.sessionType) << ", SWAYSOCK " << value(f.swaySock)
               << ", XDG_CURRENT_DESKTOP " << value(f.currentDesktop) << ", remote desktop "
               << f.busHasRemoteDesktop << ", screencopy " << f.registryHasScreencopy << ", kwin "
               << f.busHasKwin << ", compositor answers " << f.waylandAnswers << ", X opens "
               << f.xDisplayOpens;
}

DesktopChoice choose(const Facts& f) {
    SessionFacts facts = SessionFacts::fromEnvironment([&f](const char* name) -> const char* {
        if (std::strcmp(name, "WAYLAND_DISPLAY") == 0)
            return f.waylandDisplay;
        if (std::strcmp(name, "XDG_SESSION_TYPE") == 0)
            return f.sessionType;
        if (std::strcmp(name, "SWAYSOCK") == 0)
            return f.swaySock;
        if (std::strcmp(name, "XDG_CURRENT_DESKTOP") == 0)
            return f.currentDesktop;
        if (std::strcmp(name, "DISPLAY") == 0)
            return f.xDisplay;
        return nullptr;
    });
    facts.busHasName = [f](const char* name) {
        if (std::strcmp(name, "org.kde.KWin") == 0)
            return f.busHasKwin;
        return f.busHasRemoteDesktop && std::strcmp(name, "org.gnome.Mutter.RemoteDesktop") == 0;
    };
    facts.waylandOffers = [f](const char* interface) {
        return f.registryHasScreencopy && std::strcmp(interface, "zwlr_screencopy_manager_v1") == 0;
    };
    facts.waylandAnswers = [f] { return f.waylandAnswers; };
    facts.xDisplayOpens = [f] { return f.xDisplayOpens; };
    return chooseDesktop(facts);
}

void expectFamily(const Facts& facts, Family expected) {
    const DesktopChoice choice = choose(facts);
    EXPECT_EQ(familyOf(choice.desktop), expected) << facts;
    EXPECT_EQ(choice.reason.rfind("desktop: ", 0), 0u) << facts << ": " << choice.reason;
    // Only a session the host cannot serve as it is is worth a line on standard error.
    EXPECT_EQ(choice.worthTelling, expected == Family::unserved) << facts;
}

TEST(DesktopChoiceTest, TheSessionsOwnFactsChooseTheDesktop) {
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        bool busHasRemoteDesktop;
        Family expected;
    } cases[] = {
        {nullptr, nullptr, false, Family::x11},
        {nullptr, "x11", true, Family::x11}, // the service alone does not make a Wayland session
        {"", "", true, Family::x11},         // empty values are unset
        {"wayland-0", nullptr, true, Family::gnome},
        {nullptr, "wayland", true, Family::gnome},
        {"wayland-0", "x11", true, Family::gnome},
        {"wayland-0", "wayland", false, Family::unserved},
    };
    for (const Case& c : cases)
        expectFamily({.waylandDisplay = c.waylandDisplay,
                      .sessionType = c.sessionType,
                      .busHasRemoteDesktop = c.busHasRemoteDesktop},
                     c.expected);
}

TEST(DesktopChoiceTest, AWlrootsCompositorIsKnownByItsSocketItsNameOrItsScreencopy) {
    struct Case {
        const char* waylandDisplay;
        const char* swaySock;
        const char* currentDesktop;
        bool registryHasScreencopy;
        bool busHasRemoteDesktop;
        Family expected;
    } cases[] = {
        {"wayland-1", "/run/user/1000/sway-ipc.1000.42.sock", nullptr, false, false,
         Family::wlroots},
        {"wayland-1", nullptr, "sway", false, false, Family::wlroots},
        {"wayland-1", nullptr, "sway:wlroots", false, false, Family::wlroots},
        {"wayland-1", nullptr, "Hyprland", true, false, Family::wlroots}, // another wlroots kin
        {"wayland-1", nullptr, "swayfx-not", false, false, Family::unserved},
        {"wayland-1", nullptr, "GNOME", false, false, Family::unserved},
        {"wayland-1", "", "", false, false, Family::unserved}, // empty values are unset
        // GNOME's service wins over stray sway variables; an X11 session stays X11's.
        {"wayland-0", "/tmp/sway.sock", "sway", true, true, Family::gnome},
        {nullptr, "/tmp/sway.sock", "sway", true, false, Family::x11},
    };
    for (const Case& c : cases)
        expectFamily({.waylandDisplay = c.waylandDisplay,
                      .swaySock = c.swaySock,
                      .currentDesktop = c.currentDesktop,
                      .busHasRemoteDesktop = c.busHasRemoteDesktop,
                      .registryHasScreencopy = c.registryHasScreencopy},
                     c.expected);
}

TEST(DesktopChoiceTest, AKdeWaylandSessionIsKwinsByItsDesktopNameOrItsBus) {
    struct Case {
        const char* waylandDisplay;
        const char* currentDesktop;
        bool busHasKwin;
        bool busHasRemoteDesktop;
        Family expected;
    } cases[] = {
        {"wayland-0", "KDE", false, false, Family::kde},
        {"wayland-0", "ubuntu:KDE", false, false, Family::kde},      // one name of a list
        {"wayland-0", "KDEX:GNOME", false, false, Family::unserved}, // whole names only
        {"wayland-0", nullptr, true, false, Family::kde},
        {"wayland-0", "KDE", false, true, Family::gnome}, // the remote-desktop service first
        {nullptr, "KDE", true, false, Family::x11},       // an X11 Plasma session
    };
    for (const Case& c : cases)
        expectFamily({.waylandDisplay = c.waylandDisplay,
                      .currentDesktop = c.currentDesktop,
                      .busHasRemoteDesktop = c.busHasRemoteDesktop,
                      .busHasKwin = c.busHasKwin},
                     c.expected);
}

// XDG_CURRENT_DESKTOP's names are compared whole and case-sensitively, as desktop entries compare
// them: "KDE" and "sway" are the names those desktops set, and a name in another case is another
// desktop, left to what the bus and the registry say. GNOME is known by its remote-desktop
// service, which GNOME's variants (Ubuntu's, GNOME Classic) keep: the names never decide it.
TEST(DesktopChoiceTest, DesktopNamesAreComparedWholeAndCaseSensitively) {
    struct Case {
        const char* currentDesktop;
        bool busHasRemoteDesktop;
        bool busHasKwin;
        Family expected;
    } cases[] = {
        {"KDE", false, false, Family::kde},
        {"kde", false, false, Family::unserved},
        {"kde", false, true, Family::kde}, // kwin on the bus still tells
        {"sway", false, false, Family::wlroots},
        {"SWAY", false, false, Family::unserved},
        {"GNOME", false, false, Family::unserved},
        {"GNOME", true, false, Family::gnome},
        {"ubuntu:GNOME", true, false, Family::gnome},
        {"GNOME-Classic:GNOME", true, false, Family::gnome},
        {"GNOME-Classic:GNOME", false, false, Family::unserved},
    };
    for (const Case& c : cases)
        expectFamily({.waylandDisplay = "wayland-0",
                      .currentDesktop = c.currentDesktop,
                      .busHasRemoteDesktop = c.busHasRemoteDesktop,
                      .busHasKwin = c.busHasKwin},
                     c.expected);
}

// The log line of a Wayland session the host cannot use says exactly what is served there.
TEST(DesktopChoiceTest, AnUnusableWaylandSessionSaysWhatXwaylandStillServes) {
    EXPECT_EQ(choose({.waylandDisplay = "wayland-0", .sessionType = "wayland"}).reason,
              "desktop: this Wayland session's compositor offers no remote-desktop service the "
              "host can use; displays, display streams and input are unavailable (Xwayland sees "
              "only X11 applications); windows, applications and the clipboard are Xwayland's "
              "where it runs");
}

// A WAYLAND_DISPLAY left behind by a compositor that is gone, next to an X display that opens:
// the host serves the X display and says so, once. Without an X display the session is decided
// as any Wayland session is.
TEST(DesktopChoiceTest, AGoneCompositorNextToAWorkingXDisplayIsServedThroughX) {
    const DesktopChoice gone = choose({.waylandDisplay = "wayland-9",
                                       .sessionType = "wayland",
                                       .currentDesktop = "GNOME",
                                       .waylandAnswers = false,
                                       .xDisplayOpens = true,
                                       .xDisplay = ":5"});
    EXPECT_EQ(familyOf(gone.desktop), Family::x11);
    EXPECT_TRUE(gone.worthTelling);
    EXPECT_EQ(gone.reason, "desktop: no Wayland compositor answers on WAYLAND_DISPLAY=wayland-9; "
                           "the X display :5 serves the screen, input, the clipboard and the "
                           "panel");

    expectFamily({.waylandDisplay = "wayland-9", .waylandAnswers = false, .xDisplayOpens = false},
                 Family::unserved);
    expectFamily({.waylandDisplay = "wayland-9",
                  .busHasRemoteDesktop = true,
                  .waylandAnswers = false,
                  .xDisplayOpens = false},
                 Family::gnome);
    // A compositor that answers keeps its session however well X works.
    expectFamily({.waylandDisplay = "wayland-0",
                  .busHasRemoteDesktop = true,
                  .waylandAnswers = true,
                  .xDisplayOpens = true},
                 Family::gnome);
    // XDG_SESSION_TYPE alone names no socket that could be gone.
    expectFamily({.sessionType = "wayland",
                  .busHasRemoteDesktop = true,
                  .waylandAnswers = false,
                  .xDisplayOpens = true},
                 Family::gnome);
}

// The panel's platform and the choice of the shell come from the same reading as the family:
// the compositor where it answers (X as the fallback), X alone where only it opens, none where
// neither does. A platform the person chose stays.
TEST(DesktopChoiceTest, ThePanelIsShownWhereTheChoiceFoundADisplay) {
    const struct {
        Facts facts;
        const char* chosen;
        std::optional<std::string> expected;
    } rows[] = {
        {{.waylandDisplay = "wayland-0", .busHasRemoteDesktop = true}, nullptr, "wayland;xcb"},
        {{.waylandDisplay = "wayland-0", .swaySock = "/run/sway.sock", .xDisplayOpens = true},
         "",
         "wayland;xcb"},
        // A compositor that is gone is never tried, whether X takes over or not.
        {{.waylandDisplay = "wayland-9",
          .waylandAnswers = false,
          .xDisplayOpens = true,
          .xDisplay = ":5"},
         nullptr,
         "xcb"},
        {{.waylandDisplay = "wayland-9", .busHasRemoteDesktop = true, .waylandAnswers = false},
         nullptr,
         ""},
        {{.xDisplayOpens = true, .xDisplay = ":0"}, nullptr, "xcb"},
        {{.xDisplayOpens = false, .xDisplay = ":0"}, nullptr, ""},
        {{.xDisplayOpens = true, .xDisplay = ":0"}, "offscreen", std::nullopt},
        {{.waylandDisplay = "wayland-0", .busHasKwin = true}, "wayland", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(panelPlatform(row.chosen, choose(row.facts)), row.expected)
            << row.facts << "; QT_QPA_PLATFORM " << (row.chosen ? row.chosen : "(unset)");
}

// Each display is asked at most once for the whole choice, family and panel together.
TEST(DesktopChoiceTest, EachDisplayIsAskedAtMostOnce) {
    for (const bool answers : {true, false})
        for (const bool opens : {true, false})
            for (const char* wayland : {"wayland-0", static_cast<const char*>(nullptr)}) {
                SessionFacts facts =
                    SessionFacts::fromEnvironment([wayland](const char* name) -> const char* {
                        if (std::strcmp(name, "WAYLAND_DISPLAY") == 0)
                            return wayland;
                        return std::strcmp(name, "DISPLAY") == 0 ? ":0" : nullptr;
                    });
                int waylandAsked = 0, xAsked = 0;
                facts.waylandAnswers = [&] { return ++waylandAsked, answers; };
                facts.xDisplayOpens = [&] { return ++xAsked, opens; };
                const auto choice = chooseDesktop(facts);
                EXPECT_LE(waylandAsked, 1) << answers << opens << (wayland != nullptr);
                EXPECT_LE(xAsked, 1) << answers << opens << (wayland != nullptr);
                EXPECT_EQ(choice.panelPlatforms.empty(), !(wayland && answers) && !opens);
            }
}

// What each family makes, run without a compositor or a session bus (WAYLAND_DISPLAY and the bus
// address name nothing) on the test's own X server. Xwayland's X server sees only X11
// applications: in a Wayland session it never serves the screen or input of the whole desktop,
// but its applications and its (bridged) clipboard are real; kwin and wlroots compositors share
// their own clipboard where they offer data control, else Xwayland's is used.
class DesktopFamilies : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-socket", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

template <typename T, typename U> bool is(const std::shared_ptr<U>& p) {
    return dynamic_cast<T*>(p.get()) != nullptr;
}

TEST_F(DesktopFamilies, EachMakesWhatServesItsDesktop) {
    {
        SCOPED_TRACE("x11");
        const X11Desktop desktop;
        const auto made = desktop.open();
        EXPECT_TRUE(is<X11ScreenContent>(made.screen));
        EXPECT_EQ(made.applications, made.screen);
        EXPECT_TRUE(is<X11WindowControl>(made.windows));
        EXPECT_TRUE(is<X11DisplayControl>(made.display));
        EXPECT_TRUE(is<XTestPoster>(desktop.makeEventPoster()));
        EXPECT_TRUE(is<X11Pasteboard>(desktop.openPasteboard()));
        EXPECT_TRUE(desktop.screenAvailable());
        const auto activation = desktop.makeAppActivation();
        EXPECT_TRUE(is<X11AppActivation>(activation));
        EXPECT_FALSE(activation->bringForward("ZeltoNothingRunsAsThis"));
        EXPECT_EQ(activation->activationToken("org.zelto.Any"), "");
    }
    {
        SCOPED_TRACE("unserved");
        const UnservedWaylandDesktop desktop;
        const auto made = desktop.open();
        EXPECT_TRUE(is<WindowsOnlyScreenContent>(made.screen));
        EXPECT_TRUE(made.screen->knownDisplays().empty());
        EXPECT_THROW(made.screen->openDisplayCapture(1, {}), CaptureError);
        EXPECT_TRUE(is<X11ScreenContent>(made.applications));
        EXPECT_TRUE(is<X11WindowControl>(made.windows));
        EXPECT_TRUE(is<X11DisplayControl>(made.display));
        EXPECT_EQ(desktop.makeEventPoster(), nullptr);
        EXPECT_TRUE(is<X11Pasteboard>(desktop.openPasteboard()));
        EXPECT_FALSE(desktop.screenAvailable());
        EXPECT_TRUE(is<X11AppActivation>(desktop.makeAppActivation())); // Xwayland's
    }
    {
        SCOPED_TRACE("gnome");
        const GnomeDesktop desktop;
        const auto made = desktop.open();
        EXPECT_TRUE(is<GnomeScreenContent>(made.screen));
        EXPECT_TRUE(is<X11ScreenContent>(made.applications));
        EXPECT_TRUE(is<X11WindowControl>(made.windows)); // mutter lists no windows
        EXPECT_TRUE(is<GnomeDisplayControl>(made.display));
        EXPECT_TRUE(is<WaylandEventPoster>(desktop.makeEventPoster()));
        EXPECT_THROW(desktop.openPasteboard(), PasteboardError); // no remote-desktop service
        EXPECT_FALSE(desktop.screenAvailable());
        // Xwayland's applications through its window manager; no compositor, so no token.
        const auto activation = desktop.makeAppActivation();
        ASSERT_NE(activation, nullptr);
        EXPECT_FALSE(activation->bringForward("ZeltoNothingRunsAsThis"));
        EXPECT_EQ(activation->activationToken("org.zelto.Any"), "");
    }
    {
        SCOPED_TRACE("kde");
        const KdeDesktop desktop;
        const auto made = desktop.open();
        EXPECT_TRUE(is<KdeScreenContent>(made.screen));
        EXPECT_TRUE(is<X11ScreenContent>(made.applications));
        EXPECT_TRUE(is<KwinWindowControl>(made.windows));
        EXPECT_TRUE(is<X11DisplayControl>(made.display));
        EXPECT_TRUE(is<WaylandEventPoster>(desktop.makeEventPoster()));
        EXPECT_TRUE(is<X11Pasteboard>(desktop.openPasteboard())); // no data control offered
        EXPECT_FALSE(desktop.screenAvailable());
        const auto activation = desktop.makeAppActivation();
        EXPECT_TRUE(is<KwinAppActivation>(activation));
        EXPECT_FALSE(activation->bringForward("org.zelto.Any")); // no kwin to ask
    }
    {
        SCOPED_TRACE("wlroots");
        const WlrootsDesktop desktop;
        const auto made = desktop.open();
        EXPECT_TRUE(is<WlrootsScreenContent>(made.screen));
        EXPECT_TRUE(is<X11ScreenContent>(made.applications));
        EXPECT_TRUE(is<SwayWindowControl>(made.windows));
        EXPECT_TRUE(is<X11DisplayControl>(made.display));
        EXPECT_TRUE(is<WaylandEventPoster>(desktop.makeEventPoster()));
        EXPECT_TRUE(is<X11Pasteboard>(desktop.openPasteboard())); // no data control offered
        const auto activation = desktop.makeAppActivation();
        EXPECT_TRUE(is<SwayAppActivation>(activation));
        EXPECT_FALSE(activation->bringForward("org.zelto.Any")); // no sway to ask
    }
}

} // namespace
} // namespace zelto
