#include "host/app/qt/Style.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zelto::Style {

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

QString cssColor(StatusColor status) {
    return color(status).name();
}

void setDot(QLabel* dot, StatusColor status) {
    const int d = dot->width();
    dot->setStyleSheet(
        QString("background-color: %1; border-radius: %2px;").arg(cssColor(status)).arg(d / 2));
}

QLabel* dot(StatusColor status, int diameter, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedSize(diameter, diameter);
    setDot(label, status);
    return label;
}

QLabel* caption(const QString& text, int pointSizeDelta, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() + pointSizeDelta));
    label->setFont(font);
    label->setStyleSheet("color: palette(mid);");
    return label;
}

QIcon appIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size / 24.0;
        p.setPen(QPen(QColor(0x2b, 0x7c, 0xe9), 1.8 * s));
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
        p.setBrush(QColor(0x2b, 0x7c, 0xe9));
        p.drawPath(arrow);
        icon.addPixmap(pixmap);
    }
    return icon;
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace zelto::Style
