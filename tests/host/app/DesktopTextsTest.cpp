/*
 * Checks the texts each desktop backend gives its users, with desktopTexts building them from the
 * backend's phrases(). Both tests walk the same five backend objects, made once at namespace scope
 * and only read. One test scans every text of every backend for words foreign to a Linux desktop,
 * and for X11 words in any backend but X11. The other pins each backend's six texts exactly and
 * ties the two X11 client texts to the ClientTexts constants.
 */
#include "host/app/DesktopTexts.h"

#include <gtest/gtest.h>

#include "host/base/ClientTexts.h"
#include "host/platform/gnome/GnomeDesktop.h"
#include "host/platform/kde/KdeDesktop.h"
#include "host/platform/wayland/UnservedWaylandDesktop.h"
#include "host/platform/wlroots/WlrootsDesktop.h"
#include "host/platform/x11/X11Desktop.h"

namespace zelto {
namespace {

// One object per backend; the tests only call phrases() on them and compare their addresses, so
// X11 is singled out by identity with kX11.
const X11Desktop kX11;
const GnomeDesktop kGnome;
const KdeDesktop kKde;
const WlrootsDesktop kWlroots;
const UnservedWaylandDesktop kUnserved;

// The name goes to SCOPED_TRACE, so a failing text reports which desktop gave it.
const struct {
    const char* name;
    const Desktop* desktop;
} kDesktops[] = {{"x11", &kX11},
                 {"gnome", &kGnome},
                 {"kde", &kKde},
                 {"wlroots", &kWlroots},
                 {"unserved", &kUnserved}};

// The texts rest only on the backend's phrases, so backends with equal phrases get equal texts.
DesktopTexts textsOf(const Desktop& desktop) {
    return desktopTexts(desktop.phrases());
}

// Both sides of the exact comparison pass through here, so a mismatch shows as two string vectors
// and needs no operator== on DesktopTexts; a field left out of this list is checked by neither
// test.
std::vector<std::string> everyText(const DesktopTexts& t) {
    return {t.screenNotice,           t.inputNotice,
            t.screenStatus,           t.inputStatus,
            t.clientInputUnavailable, t.clientNoShareableContent};
}

// Words no text may carry on a Linux desktop, and the X11 words no Wayland text may carry.
constexpr const char* kForeignWords[] = {
    "Mac",      "iPad",          "System Settings", "\xE2\x8C\x98",
    "menu bar", "Accessibility", "Screen Recording"};
// These words are barred only outside X11, whose own texts name the X display, the X server and
// XTEST, as its expected row shows.
constexpr const char* kX11Words[] = {"X display", "X server", "XTEST"};

TEST(DesktopTextsTest, EveryBackendsTextsAreTrueOfItsDesktop) {
    for (const auto& [name, desktop] : kDesktops) {
        SCOPED_TRACE(name);
        for (const auto& text : everyText(textsOf(*desktop))) {
            // An empty text would pass every word check, so emptiness is rejected first.
            EXPECT_FALSE(text.empty());
            for (const char* word : kForeignWords)
                EXPECT_EQ(text.find(word), std::string::npos) << text;
            // The comparison is by address, so only the kX11 object is exempt, not any other
            // X11Desktop.
            if (desktop != &kX11) {
                for (const char* word : kX11Words)
                    EXPECT_EQ(text.find(word), std::string::npos) << text;
            }
        }
    }
}

TEST(DesktopTextsTest, EachBackendNamesWhatItLacksInTheClientsShapes) {
    // Each expected DesktopTexts is filled by position, so its six strings follow the struct's
    // field order. A status is its notice's cause after "Unavailable: ", with the first letter
    // lowered and the "so ..." clause dropped: GNOME's "The desktop's screen-cast service (GNOME)
    // does not answer, so nothing can be streamed..." becomes "Unavailable: the desktop's
    // screen-cast service (GNOME) does not answer".
    const struct {
        const Desktop* desktop;
        DesktopTexts expected;
    } rows[] = {
        {&kX11,
         {"The X display cannot be opened, so nothing can be streamed to your phone or tablet.",
          "The X server offers no XTEST extension, so taps and keys from your phone or tablet "
          "cannot reach your apps.",
          "Unavailable: the X display cannot be opened",
          "Unavailable: the X server offers no XTEST extension",
          "Zelto Host cannot post input: it has no X display with the XTEST extension (start it "
          "inside the desktop session)",
          "no shareable content (no X display?)"}},
        {&kGnome,
         {"The desktop's screen-cast service (GNOME) does not answer, so nothing can be streamed "
          "to your phone or tablet.",
          "The desktop's remote-desktop service (GNOME) does not answer, so taps and keys from "
          "your phone or tablet cannot reach your apps.",
          "Unavailable: the desktop's screen-cast service (GNOME) does not answer",
          "Unavailable: the desktop's remote-desktop service (GNOME) does not answer",
          "Zelto Host cannot post input: the desktop's remote-desktop service (GNOME) does not "
          "answer",
          "no shareable content (does GNOME's screen-cast service answer?)"}},
        // Without the grant, the panel names the step that installs it.
        {&kKde,
         {"KDE's compositor (kwin) does not grant Zelto Host its screen-cast interface (install "
          "its desktop entry with scripts/install-desktop-entry.sh PATH-TO-zelto-host, then start "
          "Zelto Host again), so nothing can be streamed to your phone or tablet.",
          "KDE's compositor (kwin) does not grant Zelto Host its fake-input interface (install "
          "its desktop entry with scripts/install-desktop-entry.sh PATH-TO-zelto-host, then start "
          "Zelto Host again), so taps and keys from your phone or tablet cannot reach your apps.",
          "Unavailable: KDE's compositor (kwin) does not grant Zelto Host its screen-cast "
          "interface (install its desktop entry with scripts/install-desktop-entry.sh "
          "PATH-TO-zelto-host, then start Zelto Host again)",
          "Unavailable: KDE's compositor (kwin) does not grant Zelto Host its fake-input "
          "interface (install its desktop entry with scripts/install-desktop-entry.sh "
          "PATH-TO-zelto-host, then start Zelto Host again)",
          "Zelto Host cannot post input: kwin does not grant it the fake-input interface "
          "(install the desktop entry)",
          "no shareable content (is kwin's screen-cast interface granted?)"}},
        {&kWlroots,
         {"The compositor's screencopy does not answer, so nothing can be streamed to your phone "
          "or tablet.",
          "The compositor offers no virtual pointer or keyboard, so taps and keys from your phone "
          "or tablet cannot reach your apps.",
          "Unavailable: the compositor's screencopy does not answer",
          "Unavailable: the compositor offers no virtual pointer or keyboard",
          "Zelto Host cannot post input: the compositor offers it no virtual pointer or keyboard",
          "no shareable content (does the compositor's screencopy answer?)"}},
        {&kUnserved,
         {"This Wayland desktop offers no screen-cast service Zelto Host can use, so nothing can "
          "be streamed to your phone or tablet.",
          "This Wayland desktop offers no remote-desktop service Zelto Host can use, so taps and "
          "keys from your phone or tablet cannot reach your apps.",
          "Unavailable: this Wayland desktop offers no screen-cast service Zelto Host can use",
          "Unavailable: this Wayland desktop offers no remote-desktop service Zelto Host can use",
          "Zelto Host cannot post input: this Wayland desktop offers no remote-desktop service it "
          "can use",
          "no shareable content (this Wayland desktop offers no screen-cast service)"}},
    };
    // Every backend, X11 included, must match its row in all six texts.
    for (const auto& row : rows) {
        EXPECT_EQ(everyText(textsOf(*row.desktop)), everyText(row.expected));
    }
    // The X11 texts are the ones clients have always been sent.
    EXPECT_EQ(textsOf(kX11).clientInputUnavailable, ClientTexts::kInputUnavailable);
    // Only the two client texts are tied to ClientTexts; the notices and statuses are checked
    // against the literals above alone.
    EXPECT_EQ(textsOf(kX11).clientNoShareableContent,
              ClientTexts::kNoShareableContent);
}

} // namespace
} // namespace zelto
