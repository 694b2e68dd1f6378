#include "host/app/qt/Style.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QStyleOption>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <vector>

namespace zelto::Style {

namespace {

double linear(double channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
    return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}

QColor mixed(const QColor& from, const QColor& to, double t) {
    const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    return QColor(mix(from.red(), to.red()), mix(from.green(), to.green()),
                  mix(from.blue(), to.blue()));
}

// Moves `color` towards `target` in small steps until it reaches `minimum` on `background`.
QColor towardsContrast(QColor color, const QColor& target, const QColor& background,
                       double minimum) {
    for (int step = 0; step < 20 && contrast(color, background) < minimum; ++step)
        color = mixed(color, target, 0.15);
    return contrast(color, background) < minimum ? target : color;
}

} // namespace

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable(const QColor& accent, const QColor& background, double minimum) {
    const QColor target = luminance(background) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    return towardsContrast(accent, target, background, minimum);
}

QColor lineColor(const QColor& background, const QColor& foreground) {
    // A little above the minimum, so rounding in the painted pixels never takes it below.
    QColor line = mixed(background, foreground, 0.3);
    for (int step = 0; step < 40 && contrast(line, background) < kMinimumLineContrast + 0.2; ++step)
        line = mixed(line, foreground, 0.1);
    return line;
}

void outlineCheckBox(QWidget* checkBox) {
    QPalette palette = checkBox->palette();
    const QColor line =
        lineColor(palette.color(QPalette::Window), palette.color(QPalette::WindowText));
    // The widget fills no background of its own, so its window colour only sets that edge.
    palette.setColor(QPalette::Window, line.lighter(140));
    checkBox->setPalette(palette);
}

QColor paintedFace(QWidget* like) {
    QPushButton probe;
    probe.setPalette(like->palette());
    probe.setFont(like->font());
    probe.resize(like->sizeHint().expandedTo(QSize(40, 20)));
    const QImage image = probe.grab().toImage();
    if (image.isNull())
        return like->palette().color(QPalette::Button);
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

QRect outerGeometry(const QWidget* window) {
    const QWindow* handle = window->windowHandle();
    if (!handle || !window->isVisible())
        return window->frameGeometry();
    return handle->frameGeometry();
}

bool compositing() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        // Wayland compositors always composite; offscreen pictures have their alpha.
        return true;
    xcb_connection_t* connection = x11->connection();
    const char name[] = "_NET_WM_CM_S0";
    auto* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof(name) - 1, name), nullptr);
    if (!atom)
        return false;
    auto* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    free(owner);
    free(atom);
    return owned;
}

QColor secondaryText(const QPalette& palette) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    const QColor base = palette.color(QPalette::Base);
    // A softer shade than the main text, but never one that fades into either background.
    QColor soft = mixed(text, window, 0.35);
    for (int step = 0; step < 20; ++step) {
        if (contrast(soft, window) >= kMinimumTextContrast &&
            contrast(soft, base) >= kMinimumTextContrast)
            return soft;
        soft = mixed(soft, text, 0.2);
    }
    return text;
}

QColor color(StatusColor status) {
    switch (status) {
    case StatusColor::red:
        return QColor(0xff, 0x3b, 0x30);
    case StatusColor::orange:
        return QColor(0xff, 0x95, 0x00);
    case StatusColor::green:
        return QColor(0x34, 0xc7, 0x59);
    case StatusColor::gray:
        break;
    }
    return QColor(0x8e, 0x8e, 0x93);
}

QColor textColor(StatusColor status, const QColor& background) {
    return readable(color(status), background);
}

void setTextColor(QWidget* widget, const QColor& color) {
    if (widget->palette().color(QPalette::WindowText) == color &&
        widget->palette().color(QPalette::ButtonText) == color)
        return;
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QColor buttonTextColor(const QColor& accent, QWidget* like) {
    QPushButton probe;
    probe.setPalette(like->palette());
    probe.setFont(like->font());
    probe.resize(like->sizeHint().expandedTo(QSize(40, 20)));
    const QImage image = probe.grab().toImage();
    if (image.isNull())
        return readable(accent, like->palette().color(QPalette::Button));
    // The face inside the bevel, top to bottom along the middle, where the text is drawn.
    std::vector<QColor> face;
    const int inset = static_cast<int>(4 * image.devicePixelRatio());
    for (int y = inset; y < image.height() - inset; ++y)
        face.push_back(image.pixelColor(image.width() / 2, y));
    if (face.empty())
        face.push_back(image.pixelColor(image.width() / 2, image.height() / 2));
    QColor text = accent;
    for (int round = 0; round < 8; ++round) {
        const auto weakest = std::min_element(face.begin(), face.end(), [&](auto& a, auto& b) {
            return contrast(text, a) < contrast(text, b);
        });
        if (contrast(text, *weakest) >= kMinimumTextContrast + 0.1)
            break;
        text = readable(text, *weakest, kMinimumTextContrast + 0.1);
    }
    return text;
}

Dot::Dot(StatusColor status, int diameter, QWidget* parent) : QWidget(parent), status_(status) {
    setFixedSize(diameter, diameter);
}

void Dot::setBackdrop(const QColor& backdrop) {
    if (backdrop == backdrop_)
        return;
    backdrop_ = backdrop;
    update();
}

QColor Dot::backdrop() const {
    return backdrop_.isValid() ? backdrop_ : palette().color(QPalette::Window);
}

QColor Dot::markColor() const {
    // A little above the minimum, so the antialiased edge holds it too.
    return readable(color(status_), backdrop(), kMinimumLineContrast + 0.2);
}

void Dot::setStatus(StatusColor status) {
    if (status == status_)
        return;
    status_ = status;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor mark = markColor();
    const QRectF box = QRectF(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(mark);
    switch (status_) {
    case StatusColor::green:
        p.drawEllipse(box);
        break;
    case StatusColor::orange: {
        QPainterPath triangle;
        triangle.moveTo(box.center().x(), box.top());
        triangle.lineTo(box.right(), box.bottom());
        triangle.lineTo(box.left(), box.bottom());
        triangle.closeSubpath();
        p.drawPath(triangle);
        break;
    }
    case StatusColor::red:
        p.drawRect(box.adjusted(box.width() * 0.1, box.height() * 0.1, -box.width() * 0.1,
                                -box.height() * 0.1));
        break;
    case StatusColor::gray: {
        const qreal pen = std::max(1.5, box.width() / 4);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(mark, pen));
        p.drawEllipse(box.adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2));
        break;
    }
    }
}

Dot* dot(StatusColor status, int diameter, QWidget* parent) {
    return new Dot(status, diameter, parent);
}

QLabel* caption(const QString& text, int pointSizeDelta, QWidget* parent) {
    return asCaption(new QLabel(text, parent), pointSizeDelta);
}

QColor tint(const QColor& background, const QColor& foreground, double t) {
    return mixed(background, foreground, t);
}

QLabel* asCaption(QLabel* label, int pointSizeDelta) {
    QFont font = label->font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() + pointSizeDelta));
    label->setFont(font);
    setTextColor(label, secondaryText(label->palette()));
    return label;
}

QIcon appIcon() {
    // One blue for every tray: a tray's colour is the desktop's, not this application's palette,
    // and this blue's luminance lies between what stands out 3:1 from a light tray (#f0f0f0,
    // 3.4:1) and from a dark one (#303030, 3.4:1).
    const QColor blue = kIconBlue;
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size / 24.0;
        p.setPen(QPen(blue, 2.2 * s));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(2.5 * s, 3.5 * s, 19 * s, 13 * s), 2 * s, 2 * s);
        p.drawLine(QPointF(9 * s, 20.5 * s), QPointF(15 * s, 20.5 * s));
        QPainterPath arrow;
        arrow.moveTo(11 * s, 7 * s);
        arrow.lineTo(11 * s, 15 * s);
        arrow.lineTo(13.2 * s, 13 * s);
        arrow.lineTo(15 * s, 16.5 * s);
        arrow.lineTo(16.2 * s, 15.8 * s);
        arrow.lineTo(14.5 * s, 12.4 * s);
        arrow.lineTo(17.5 * s, 12.2 * s);
        arrow.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(blue);
        p.drawPath(arrow);
        icon.addPixmap(pixmap);
    }
    return icon;
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void setText(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
        if (auto* elided = dynamic_cast<ElidedLabel*>(label))
            elided->refreshToolTip();
    }
}

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, QLabel::sizeHint().height()};
}

void ElidedLabel::refreshToolTip() {
    const QString tip = shownText() == text() ? QString() : text();
    if (toolTip() != tip)
        setToolTip(tip);
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refreshToolTip();
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    const QString shown = shownText();
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                          isEnabled(), shown, foregroundRole());
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setObjectName("divider");
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QColor Divider::lineColor() const {
    return Style::lineColor(palette().color(QPalette::Window),
                            palette().color(QPalette::WindowText));
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), lineColor());
}

} // namespace zelto::Style
