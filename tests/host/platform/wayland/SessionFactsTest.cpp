/*
 * Checks SessionFacts, which reads the environment through a lookup it is given. It covers three
 * things: the current-desktop value split into names, whole-name case-sensitive matching against
 * them, and whether the session counts as Wayland. The lookups here answer chosen names and return
 * null for the rest, which pins down both the fields kept and the number of reads.
 */
#include "host/platform/wayland/SessionFacts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelto {
namespace {

// Leading, doubled or trailing colons add no empty entries, so ":KDE::" yields only KDE.
TEST(SessionFactsTest, CurrentDesktopIsAColonSeparatedListOfWholeNames) {
    const struct {
        const char* value;
        std::vector<std::string> names;
    } rows[] = {
        {"", {}},
        {"KDE", {"KDE"}},
        {"ubuntu:GNOME", {"ubuntu", "GNOME"}},
        {"GNOME-Classic:GNOME", {"GNOME-Classic", "GNOME"}},
        {"sway:wlroots", {"sway", "wlroots"}},
        {":KDE::", {"KDE"}}, // empty names are no names
    };
    for (const auto& row : rows)
        EXPECT_EQ(desktopNames(row.value), row.names) << row.value;
}

TEST(SessionFactsTest, TheVariablesAreReadOnceAndNamesComparedCaseSensitively) {
    int reads = 0;
    const SessionFacts facts = SessionFacts::fromEnvironment([&reads](const char* name) {
        ++reads;
        if (std::strcmp(name, "WAYLAND_DISPLAY") == 0)
            return "wayland-1";
        if (std::strcmp(name, "XDG_CURRENT_DESKTOP") == 0)
            return "ubuntu:GNOME";
        if (std::strcmp(name, "DISPLAY") == 0)
            return ":0";
        // The cast gives this branch the same const char* type as the others, so the lambda's
        // return type can be deduced.
        return static_cast<const char*>(nullptr);
    });
    EXPECT_EQ(reads, 5); // each variable once
    EXPECT_EQ(facts.waylandDisplay, "wayland-1");
    EXPECT_EQ(facts.sessionType, "");
    EXPECT_EQ(facts.swaySocket, "");
    EXPECT_EQ(facts.xDisplay, ":0");
    EXPECT_TRUE(facts.wayland());
    EXPECT_TRUE(facts.namesDesktop("GNOME"));
    EXPECT_TRUE(facts.namesDesktop("ubuntu"));
    EXPECT_FALSE(facts.namesDesktop("gnome"));
    EXPECT_FALSE(facts.namesDesktop("GNOM"));
    EXPECT_FALSE(facts.namesDesktop("ubuntu:GNOME"));

    // Per these rows, a non-empty display name or a session type of exactly "wayland" makes a
    // Wayland session; empty values, "x11" and "Wayland" do not.
    const struct {
        const char* waylandDisplay;
        const char* sessionType;
        bool wayland;
    } sessions[] = {
        {nullptr, nullptr, false},  {"", "", false},          {"wayland-0", nullptr, true},
        {nullptr, "wayland", true}, {nullptr, "x11", false},  {nullptr, "Wayland", false},
    };
    for (const auto& s : sessions) {
        const auto read = SessionFacts::fromEnvironment([&s](const char* name) {
            if (std::strcmp(name, "WAYLAND_DISPLAY") == 0)
                return s.waylandDisplay;
            if (std::strcmp(name, "XDG_SESSION_TYPE") == 0)
                return s.sessionType;
            return static_cast<const char*>(nullptr);
        });
        // Null values print as "(unset)", since streaming a null const char* is undefined.
        EXPECT_EQ(read.wayland(), s.wayland)
            << (s.waylandDisplay ? s.waylandDisplay : "(unset)") << ", "
            << (s.sessionType ? s.sessionType : "(unset)");
    }
}

} // namespace
} // namespace zelto
