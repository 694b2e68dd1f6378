#pragma once
// The few shared looks of the tray panel and the setup window: colours, the status dot, the
// application's icon, captions. Every text colour is chosen for a contrast of at least 4.5:1
// against the background it is drawn on, in light and dark palettes alike.
//
// Threads: the main thread only, where the widgets live (the colour arithmetic itself is pure).
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QString>

#include "host/app/MenuTexts.h"

namespace zelto::Style {

// The lowest contrast any text may have against its background.
inline constexpr double kMinimumTextContrast = 4.5;
// The lowest contrast of lines, borders and icons against what is behind them.
inline constexpr double kMinimumLineContrast = 3.0;

// The WCAG contrast ratio of two opaque colours (1 to 21).
double contrast(const QColor& a, const QColor& b);
// `accent` darkened (on a light background) or lightened (on a dark one) just enough to reach
// kMinimumTextContrast against `background`.
QColor readable(const QColor& accent, const QColor& background,
                double minimum = kMinimumTextContrast);
// A line (divider, border) on `background`: a soft shade of `foreground` that still reaches
// kMinimumLineContrast.
QColor lineColor(const QColor& background, const QColor& foreground);
// Makes the box of a check box stand out 3:1 from the window behind it. Qt's own style draws
// that box's edge in the palette's window colour darkened by 140 %, which vanishes in dark
// palettes and stays faint in light ones.
void outlineCheckBox(QWidget* checkBox);
// The colour a widget's face is actually painted in by the current style (a push button's face is
// often lighter than the palette's button colour): the middle pixel of an empty copy of it.
QColor paintedFace(QWidget* like);
// The secondary text colour of `palette`: between its text and window colours, readable on both
// its window and base colours.
QColor secondaryText(const QPalette& palette);

// The status colours of dots (not text).
QColor color(StatusColor status);
// A status colour as text on `background`.
QColor textColor(StatusColor status, const QColor& background);
// Sets the label's text colour through its palette (no style sheet, so it costs no style object).
void setTextColor(QWidget* widget, const QColor& color);

// `accent` as the text of a button like `like`: readable (kMinimumTextContrast) on every shade of
// the face the style paints (a gradient in some styles), not only on its middle.
QColor buttonTextColor(const QColor& accent, QWidget* like);

// A status mark of `diameter` pixels, painted directly. Each status has a shape of its own, so
// it does not rest on colour alone: green a filled circle, orange a triangle, red a square,
// gray a ring. Its colour stands out kMinimumLineContrast from the backdrop it is given.
class Dot final : public QWidget {
public:
    Dot(StatusColor status, int diameter, QWidget* parent = nullptr);
    void setStatus(StatusColor status);
    StatusColor status() const { return status_; }
    // The colour painted behind the mark (the window's, unless set).
    void setBackdrop(const QColor& backdrop);
    QColor backdrop() const;
    // The colour the mark is painted in.
    QColor markColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StatusColor status_;
    QColor backdrop_;
};
Dot* dot(StatusColor status, int diameter, QWidget* parent = nullptr);

// A label in a smaller, secondary style.
QLabel* caption(const QString& text, int pointSizeDelta = -1, QWidget* parent = nullptr);
// Gives `label` the caption's style; returns it.
QLabel* asCaption(QLabel* label, int pointSizeDelta = -1);
// `background` tinted by `t` (0 to 1) of `foreground`: a card or row a shade apart from the
// window in light and dark palettes alike.
QColor tint(const QColor& background, const QColor& foreground, double t);
// The tray and window icon: a screen with a pointer, drawn so no icon theme is needed, in
// kIconBlue, which stands out at least 3:1 from light (#efefef), mid-grey (#dcdad5) and dark
// (#2f2f2f) trays alike (3.78, 3.11 and 3.08:1), every pixel it paints in that blue (no
// antialiased shades, which would not). It is drawn anew for whatever size is asked (kIconSizes
// are those it announces: what trays ask for), never scaled, always square and filling its square
// to every edge: in a slot of another shape (trayer's are 22 px wide and as tall as its panel) it
// takes the largest square that fits, centred, so it keeps its proportions.
inline const QColor kIconBlue{0x34, 0x79, 0xd4};
inline constexpr int kIconSizes[] = {16, 20, 22, 24, 32, 48, 64, 128, 256};
QIcon appIcon();
// A filled circle in `fill` with a cross cut out of it (see-through), `size` pixels across at
// `ratio` device pixels each: the mark of "disconnect", which a bare cross is not (that reads as
// a window's close button).
QPixmap crossedCircle(const QColor& fill, int size, qreal ratio);
// The frame the window manager put around the top-level `window`, title bar included, as its
// platform window knows it now (QWidget::frameGeometry() learns of a frame only when the window
// moves); empty before the window is shown or framed.
QRect outerGeometry(const QWidget* window);

// Whether a compositing manager runs, so translucent, rounded windows show as drawn. Without one
// (a bare X window manager) the corners of a translucent window show black.
bool compositing();
QString fromUtf8(const std::string& text);
// Sets the text only when it differs, so an unchanged label is not laid out and repainted again.
void setText(QLabel* label, const QString& text);

// A one-line label that shortens its text with "…" to the width it is given (at the end, or in
// the middle for addresses) and then shows the whole text as its tooltip. text() stays whole.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);
    // The text as painted at the current width.
    QString shownText() const;
    // The tooltip follows the text and the width: whole text while shortened, else none.
    void refreshToolTip();
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Qt::TextElideMode mode_;
};

// A horizontal divider in lineColor() of its palette.
class Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent = nullptr);
    QColor lineColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace zelto::Style
