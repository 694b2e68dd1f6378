/*
 * Reads the desktop's colour-scheme preference from the desktop portal over D-Bus, falls back to
 * GTK_THEME when the portal gives no clear choice, and, when the result is dark, installs a
 * hand-built dark palette as the application's. `followDesktop` ties the steps together in order:
 * `portalColorScheme`, then `prefersDark`, then `darkPalette`.
 */
#include "host/app/qt/Appearance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QVariant>
#include <cstdlib>

#include "host/base/Log.h"

namespace zelto::Appearance {

std::optional<ColorScheme> portalColorScheme(const QDBusConnection& bus, int timeoutMs) {
    if (!bus.isConnected())
        return std::nullopt;
    // `Read`, which every version of the portal has, wraps the value in a second variant;
    // both layers are taken off.
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                       "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "Read");
    call << QString("org.freedesktop.appearance") << QString("color-scheme");
    // Blocks the calling thread for up to `timeoutMs`; an error reply, a timeout or a reply with
    // no arguments all give nothing.
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    QVariant value = reply.arguments().constFirst();
    // At most four layers are taken off; a value still wrapped after that fails the uint check
    // below and gives nothing.
    for (int layer = 0; layer < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++layer)
        value = qvariant_cast<QDBusVariant>(value).variant();
    // The setting is a D-Bus uint32; a value of any other type counts as no answer.
    if (value.metaType() != QMetaType::fromType<uint>())
        return std::nullopt;
    // Only 1 and 2 are a choice; 0 and any unknown number count as no preference, so GTK_THEME
    // still decides.
    switch (value.toUInt()) {
    case 1:
        return ColorScheme::dark;
    case 2:
        return ColorScheme::light;
    default:
        return ColorScheme::noPreference;
    }
}

bool prefersDark(std::optional<ColorScheme> portal, const char* gtkTheme) {
    // A clear portal choice outranks GTK_THEME: portal light with GTK_THEME "Adwaita:dark" gives a
    // light panel.
    if (portal && *portal != ColorScheme::noPreference)
        return *portal == ColorScheme::dark;
    // Case-insensitive suffix match: "Adwaita:Dark" counts, "Adwaita-dark" does not, and an unset
    // variable gives light.
    return gtkTheme && QString::fromUtf8(gtkTheme).endsWith(":dark", Qt::CaseInsensitive);
}

QPalette darkPalette() {
    const QColor window(0x20, 0x23, 0x26);
    const QColor base(0x14, 0x16, 0x18);
    const QColor text(0xfc, 0xfc, 0xfc);
    const QColor button(0x31, 0x36, 0x3b);
    const QColor disabledText(0x9a, 0x9d, 0xa0);
    // This constructor derives every role from the button and window colours; the loop then sets
    // each role itself.
    QPalette dark(button, window);
    // The three groups share one set of colours, except that Disabled gets the dimmer text and a
    // muted highlight.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor foreground = disabled ? disabledText : text;
        dark.setColor(group, QPalette::Window, window);
        dark.setColor(group, QPalette::WindowText, foreground);
        dark.setColor(group, QPalette::Base, base);
        dark.setColor(group, QPalette::AlternateBase, QColor(0x1d, 0x1f, 0x22));
        dark.setColor(group, QPalette::Text, foreground);
        dark.setColor(group, QPalette::PlaceholderText, disabledText);
        dark.setColor(group, QPalette::Button, button);
        dark.setColor(group, QPalette::ButtonText, foreground);
        dark.setColor(group, QPalette::BrightText, QColor(0xff, 0xff, 0xff));
        dark.setColor(group, QPalette::Light, QColor(0x4a, 0x50, 0x57));
        dark.setColor(group, QPalette::Midlight, QColor(0x3a, 0x3f, 0x45));
        dark.setColor(group, QPalette::Mid, QColor(0x26, 0x29, 0x2d));
        dark.setColor(group, QPalette::Dark, QColor(0x0f, 0x10, 0x11));
        dark.setColor(group, QPalette::Shadow, QColor(0x0a, 0x0a, 0x0a));
        dark.setColor(group, QPalette::Highlight,
                      disabled ? QColor(0x3a, 0x3f, 0x45) : QColor(0x2a, 0x6f, 0xb0));
        dark.setColor(group, QPalette::HighlightedText, foreground);
        dark.setColor(group, QPalette::Link, QColor(0x6c, 0xb6, 0xf5));
        dark.setColor(group, QPalette::LinkVisited, QColor(0xb3, 0x8c, 0xf0));
        dark.setColor(group, QPalette::ToolTipBase, QColor(0x31, 0x36, 0x3b));
        dark.setColor(group, QPalette::ToolTipText, text);
    }
    return dark;
}

void followDesktop() {
    // Uses the default one-second timeout on the session bus.
    const auto portal = portalColorScheme(QDBusConnection::sessionBus());
    const bool dark = prefersDark(portal, std::getenv("GTK_THEME"));
    Log::app.trace(std::string("the desktop prefers a ") + (dark ? "dark" : "light") + " panel (" +
                   (portal ? "its portal says so" : "no portal setting") + ")");
    // A light preference leaves the toolkit's default palette untouched.
    if (dark)
        QApplication::setPalette(darkPalette());
}

} // namespace zelto::Appearance
