#include "host/app/DesktopTexts.h"

#include <gtest/gtest.h>

#include "host/app/DesktopParts.h"
#include "host/base/ClientTexts.h"

namespace zelto {
namespace {

using Backend = DesktopSession::Backend;
using Source = DesktopParts::Source;

constexpr Backend kBackends[] = {Backend::x11, Backend::gnome, Backend::kde, Backend::wlroots,
                                 Backend::waylandUnsupported};

std::vector<std::string> everyText(const DesktopTexts& t) {
    return {t.screenNotice,           t.inputNotice,
            t.screenStatus,           t.inputStatus,
            t.clientInputUnavailable, t.clientNoShareableContent};
}

// Words no text may carry on a Linux desktop, and the X11 words no Wayland text may carry.
constexpr const char* kForeignWords[] = {
    "Mac",      "iPad",          "System Settings", "\xE2\x8C\x98",
    "menu bar", "Accessibility", "Screen Recording"};
constexpr const char* kX11Words[] = {"X display", "X server", "XTEST"};

TEST(DesktopTextsTest, EveryBackendsTextsAreTrueOfItsDesktop) {
    for (Backend backend : kBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        for (const auto& text : everyText(desktopTexts(backend))) {
            EXPECT_FALSE(text.empty());
            for (const char* word : kForeignWords)
                EXPECT_EQ(text.find(word), std::string::npos) << text;
            if (backend != Backend::x11) {
                for (const char* word : kX11Words)
                    EXPECT_EQ(text.find(word), std::string::npos) << text;
            }
        }
    }
}

TEST(DesktopTextsTest, EachBackendNamesWhatItLacksInTheClientsShapes) {
    const struct {
        Backend backend;
        DesktopTexts expected;
    } rows[] = {
        {Backend::x11,
         {"The X display cannot be opened, so nothing can be streamed to your phone or tablet.",
          "The X server offers no XTEST extension, so taps and keys from your phone or tablet "
          "cannot reach your apps.",
          "Unavailable: the X display cannot be opened",
          "Unavailable: the X server offers no XTEST extension",
          "Zelto Host cannot post input: it has no X display with the XTEST extension (start it "
          "inside the desktop session)",
          "no shareable content (no X display?)"}},
        {Backend::gnome,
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
        {Backend::kde,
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
        {Backend::wlroots,
         {"The compositor's screencopy does not answer, so nothing can be streamed to your phone "
          "or tablet.",
          "The compositor offers no virtual pointer or keyboard, so taps and keys from your phone "
          "or tablet cannot reach your apps.",
          "Unavailable: the compositor's screencopy does not answer",
          "Unavailable: the compositor offers no virtual pointer or keyboard",
          "Zelto Host cannot post input: the compositor offers it no virtual pointer or keyboard",
          "no shareable content (does the compositor's screencopy answer?)"}},
        {Backend::waylandUnsupported,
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
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.backend));
        EXPECT_EQ(everyText(desktopTexts(row.backend)), everyText(row.expected));
    }
    // The X11 texts are the ones clients have always been sent.
    EXPECT_EQ(desktopTexts(Backend::x11).clientInputUnavailable, ClientTexts::kInputUnavailable);
    EXPECT_EQ(desktopTexts(Backend::x11).clientNoShareableContent,
              ClientTexts::kNoShareableContent);
}

// What serves each part of each desktop, without and with the compositor's data control.
const struct {
    Backend backend;
    DesktopParts withoutDataControl;
    DesktopParts withDataControl;
} kParts[] = {
    {Backend::x11,
     {Source::x11, Source::x11, Source::x11, Source::x11},
     {Source::x11, Source::x11, Source::x11, Source::x11}},
    {Backend::gnome,
     {Source::gnome, Source::gnome, Source::gnome, Source::x11},
     {Source::gnome, Source::gnome, Source::gnome, Source::x11}},
    {Backend::kde,
     {Source::kde, Source::kde, Source::x11, Source::kde},
     {Source::kde, Source::kde, Source::kde, Source::kde}},
    {Backend::wlroots,
     {Source::wlroots, Source::wlroots, Source::x11, Source::wlroots},
     {Source::wlroots, Source::wlroots, Source::wlroots, Source::wlroots}},
    {Backend::waylandUnsupported,
     {Source::none, Source::none, Source::x11, Source::x11},
     {Source::none, Source::none, Source::x11, Source::x11}},
};

// Xwayland's X server sees only X11 applications: in a Wayland session it never serves the
// screen or input of the whole desktop, but its windows and its (bridged) clipboard are real.
TEST(DesktopPartsTest, XwaylandServesOnlyWhatItTrulySees) {
    for (const auto& row : kParts)
        EXPECT_EQ(desktopParts(row.backend), row.withoutDataControl)
            << static_cast<int>(row.backend);
}

// Where the compositor offers data control, KDE's and wlroots' clipboards are the compositor's
// own; GNOME keeps its remote-desktop clipboard and the other rows are unchanged.
TEST(DesktopPartsTest, DataControlServesTheClipboardOnKdeAndWlrootsOnly) {
    for (const auto& row : kParts)
        EXPECT_EQ(desktopParts(row.backend, true), row.withDataControl)
            << static_cast<int>(row.backend);
}

} // namespace
} // namespace zelto
