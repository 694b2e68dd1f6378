#pragma once
// The few shared looks of the tray panel and the setup window: colours, the status dot, the
// application's icon, captions. Every text colour is chosen for a contrast of at least 4.5:1
// against the background it is drawn on, in light and dark palettes alike.
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QString>

#include "host/app/MenuTexts.h"

namespace zelto::Style {

// The lowest contrast any text may have against its background.
inline constexpr double kMinimumTextContrast = 4.5;

// The WCAG contrast ratio of two opaque colours (1 to 21).
double contrast(const QColor& a, const QColor& b);
// `accent` darkened (on a light background) or lightened (on a dark one) just enough to reach
// kMinimumTextContrast against `background`.
QColor readable(const QColor& accent, const QColor& background);
// The secondary text colour of `palette`: between its text and window colours, readable on both
// its window and base colours.
QColor secondaryText(const QPalette& palette);

// The status colours of dots (not text).
QColor color(StatusColor status);
// A status colour as text on `background`.
QColor textColor(StatusColor status, const QColor& background);
// Sets the label's text colour through its palette (no style sheet, so it costs no style object).
void setTextColor(QWidget* widget, const QColor& color);

// A filled circle of `diameter` pixels, painted directly.
class Dot final : public QWidget {
public:
    Dot(StatusColor status, int diameter, QWidget* parent = nullptr);
    void setStatus(StatusColor status);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StatusColor status_;
};
Dot* dot(StatusColor status, int diameter, QWidget* parent = nullptr);

// A label in a smaller, secondary style.
QLabel* caption(const QString& text, int pointSizeDelta = -1, QWidget* parent = nullptr);
// The tray and window icon: a screen with a pointer, drawn so no icon theme is needed.
QIcon appIcon();
QString fromUtf8(const std::string& text);
// Sets the text only when it differs, so an unchanged label is not laid out and repainted again.
void setText(QLabel* label, const QString& text);

} // namespace zelto::Style
