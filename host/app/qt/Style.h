#pragma once
// The few shared looks of the tray panel and the setup window: colours, the status dot, the
// application's icon, captions.
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>

#include "host/app/MenuTexts.h"

namespace zelto::Style {

QColor color(StatusColor status);
QString cssColor(StatusColor status);
// A filled circle of `diameter` pixels.
QLabel* dot(StatusColor status, int diameter, QWidget* parent = nullptr);
void setDot(QLabel* dot, StatusColor status);
// A label in a smaller, secondary style.
QLabel* caption(const QString& text, int pointSizeDelta = -1, QWidget* parent = nullptr);
// The tray and window icon: a screen with a pointer, drawn so no icon theme is needed.
QIcon appIcon();
QString fromUtf8(const std::string& text);

} // namespace zelto::Style
