#include "host/app/qt/Style.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QIconEngine>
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
    case StatusColor::waiting:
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
    case StatusColor::waiting: {
        // A ring around a dot: at rest, listening.
        const qreal pen = std::max(1.0, box.width() / 7);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(mark, pen));
        p.drawEllipse(box.adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2));
        p.setPen(Qt::NoPen);
        p.setBrush(mark);
        const qreal inner = box.width() * 0.36;
        p.drawEllipse(
            QRectF(box.center().x() - inner / 2, box.center().y() - inner / 2, inner, inner));
        break;
    }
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

namespace {

// The icon drawn anew for the exact size asked for: a picture drawn for 22 px and scaled to a
// tray's 20 px blurs its lines into shades that no longer stand out from the tray. It is drawn
// without antialiasing, every pixel either kIconBlue or left alone: a half-covered pixel is a
// shade between the blue and the tray, and on a light or a dark tray alike it falls below 3:1 (at
// 16 px most of the pointer would). Its lines are whole pixels wide and lie on whole pixels, and
// it reaches every edge of its square, so a small tray slot loses none of it to margins.
class DrawnIcon final : public QIconEngine {
public:
    // A tray paints the icon into its whole slot, which need not be square: the square drawing
    // goes in the middle of it at its own size, never stretched to the slot.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = std::min(rect.width(), rect.height());
        if (side <= 0)
            return;
        // Whole device pixels, so no line of the drawing falls between two.
        const int pixels = std::max(1, static_cast<int>(std::floor(side * ratio)));
        QPixmap drawn = pixmap(QSize(pixels, pixels), mode, state);
        drawn.setDevicePixelRatio(ratio);
        const QSizeF logical = QSizeF(pixels, pixels) / ratio;
        const QPointF corner(rect.x() + (rect.width() - logical.width()) / 2,
                             rect.y() + (rect.height() - logical.height()) / 2);
        // On the device's pixel grid: a drawing placed between pixels is resampled into shades.
        const QPointF device = painter->transform().map(corner) * ratio;
        const QPointF snapped(std::round(device.x()) / ratio, std::round(device.y()) / ratio);
        painter->drawPixmap(painter->transform().inverted().map(snapped), drawn);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int n = std::max(1, std::min(size.width(), size.height()));
        QPixmap pixmap(n, n);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        draw(p, n);
        return pixmap;
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (const int n : kIconSizes)
            sizes.push_back(QSize(n, n));
        return sizes;
    }

    QIconEngine* clone() const override { return new DrawnIcon; }
    QString key() const override { return QStringLiteral("zelto-drawn"); }

private:
    static void draw(QPainter& p, int n) {
        const QColor blue = kIconBlue;
        const auto at = [n](double units) { return static_cast<int>(std::lround(units * n / 24)); };
        // The screen: a frame of whole pixels, `line` wide, from edge to edge of the square.
        const int line = std::max(1, at(2));
        // The stand below it, as wide as a third of the screen, along the bottom edge; a gap of
        // at least a pixel between them.
        const int gap = std::max(1, at(2));
        const int bottom = n - line - gap; // the screen's frame ends above this row
        p.fillRect(QRect(0, 0, n, line), blue);
        p.fillRect(QRect(0, bottom - line, n, line), blue);
        p.fillRect(QRect(0, 0, line, bottom), blue);
        p.fillRect(QRect(n - line, 0, line, bottom), blue);
        const int standWidth = std::max(3 * line, at(8));
        p.fillRect(QRect((n - standWidth) / 2, n - line, standWidth, line), blue);
        // The pointer inside the screen, its tip at the upper left, as large as the screen's
        // inside allows: pixels whose centre lies inside its outline are painted, the others not.
        // Its tail ends a tenth of the inside above the frame's lower line.
        const double inside = bottom - 2.0 * line;
        const double s = inside / 11.0;
        const double x0 = line + (n - 2.0 * line) * 0.36;
        const double y0 = line + s * 0.5;
        QPainterPath arrow;
        arrow.moveTo(x0, y0);
        arrow.lineTo(x0, y0 + 8.6 * s);
        arrow.lineTo(x0 + 2.4 * s, y0 + 6.4 * s);
        arrow.lineTo(x0 + 4.2 * s, y0 + 9.4 * s);
        arrow.lineTo(x0 + 5.8 * s, y0 + 8.5 * s);
        arrow.lineTo(x0 + 4.0 * s, y0 + 5.6 * s);
        arrow.lineTo(x0 + 7.0 * s, y0 + 5.4 * s);
        arrow.closeSubpath();
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        p.setBrush(blue);
        p.drawPath(arrow);
    }
};

} // namespace

QIcon appIcon() {
    // One blue for every tray: a tray's colour is the desktop's, not this application's palette,
    // and this blue's luminance lies between what stands out 3:1 from a light tray (#efefef,
    // 3.35:1) and from a dark one (#2f2f2f, 3.48:1).
    return QIcon(new DrawnIcon);
}

QPixmap crossedCircle(const QColor& fill, int size, qreal ratio) {
    const int pixels = static_cast<int>(std::lround(size * ratio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(0, 0, pixels, pixels));
    // The cross is cut out, so it shows whatever lies behind the button.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    const qreal arm = pixels * 0.22;
    const QPointF centre(pixels / 2.0, pixels / 2.0);
    p.setPen(QPen(Qt::black, std::max(1.0, pixels * 0.12), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre + QPointF(-arm, -arm), centre + QPointF(arm, arm));
    p.drawLine(centre + QPointF(-arm, arm), centre + QPointF(arm, -arm));
    p.end();
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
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
