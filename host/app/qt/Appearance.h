#pragma once
// Light or dark, as the desktop prefers. Qt of this release has no platform theme that follows
// a desktop's colour scheme, so the host asks the desktop portal itself: the setting
// `color-scheme` of `org.freedesktop.appearance`, read through org.freedesktop.portal.Settings
// on the session bus (0 no preference, 1 dark, 2 light). Without a portal or that setting, a
// GTK_THEME ending in ":dark" (how a person asks GTK programs for the dark variant) stands for
// the preference; else the panel stays light.
//
// Threads: main thread only (it sets the application's palette).
#include <QPalette>

#include <optional>

class QDBusConnection;

namespace zelto::Appearance {

enum class ColorScheme { noPreference, dark, light };

// The portal's answer on `bus` (none: no bus, no portal, no such setting, or no answer within
// `timeoutMs`).
std::optional<ColorScheme> portalColorScheme(const QDBusConnection& bus, int timeoutMs = 1000);
// Whether the panel is drawn dark: the portal's preference, else what GTK_THEME (`gtkTheme`,
// null: unset) asks for.
bool prefersDark(std::optional<ColorScheme> portal, const char* gtkTheme);

// The palette of the dark panel and setup window: every role a widget of theirs paints with, its
// texts 4.5:1 from its backgrounds as the light palette's are.
QPalette darkPalette();

// Reads the desktop's preference on the session bus and, when it is dark, makes the dark palette
// the application's. Called once, after the application is made and before any window.
void followDesktop();

} // namespace zelto::Appearance
