#pragma once
// What the Qt widget tests share: the one application of the test program (on the X server when
// DISPLAY is set, else offscreen), waiting while Qt's event loop runs, pictures saved under
// artifacts/ with the run's scale in their names, and a few fixtures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPalette>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/app/HostMenuState.h"
#include "host/app/MenuBackend.h"
#include "host/app/qt/MenuPanel.h"
#include "kit/base/Date.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeMenuBackend.h"

namespace zelto::qtfixture {

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "test_host_app_qt";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* created = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return created;
    }();
    return *app;
}

// The scale the run was started with (QT_SCALE_FACTOR), in the pictures' names so the runs at
// scale 1 and 2 keep their own.
inline QString scalePrefix() {
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    return scale && *scale && QString(scale) != "1" ? QString("scale%1-").arg(scale) : QString();
}

inline void saveArtifact(QWidget& widget, const QString& name) {
    QDir().mkpath("artifacts");
    widget.grab().save("artifacts/" + scalePrefix() + name);
}

inline QString labelText(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(name);
    return label ? label->text() : QString("<no %1>").arg(name);
}

// Qt delivers what is awaited from its own event loop, so that loop runs between polls.
inline bool waitFor(const std::function<bool()>& condition,
                    int milliseconds = static_cast<int>(test::kEventuallyTimeout.count())) {
    return test::eventually(condition, std::chrono::milliseconds(milliseconds), {},
                            [] { QApplication::processEvents(QEventLoop::AllEvents, 20); });
}

inline std::vector<ClientSummary> devices(int count) {
    std::vector<ClientSummary> list;
    for (int i = 0; i < count; ++i)
        list.push_back(ClientSummary{"Device " + std::to_string(i),
                                     "192.168.1." + std::to_string(30 + i),
                                     Date{Date::now().secondsSince1970 - 60}, std::nullopt});
    return list;
}

// `widget`'s rectangle in global coordinates.
inline QRect globalRect(QWidget* widget) {
    return {widget->mapToGlobal(QPoint(0, 0)), widget->size()};
}

inline QPalette breezeDark() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x20, 0x23, 0x26));
    dark.setColor(QPalette::WindowText, QColor(0xfc, 0xfc, 0xfc));
    dark.setColor(QPalette::Base, QColor(0x14, 0x16, 0x18));
    dark.setColor(QPalette::AlternateBase, QColor(0x1d, 0x1f, 0x22));
    dark.setColor(QPalette::Text, QColor(0xfc, 0xfc, 0xfc));
    dark.setColor(QPalette::Button, QColor(0x29, 0x2c, 0x30));
    dark.setColor(QPalette::ButtonText, QColor(0xfc, 0xfc, 0xfc));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    dark.setColor(QPalette::Light, QColor(0x40, 0x45, 0x4c));
    dark.setColor(QPalette::Midlight, QColor(0x33, 0x38, 0x3d));
    dark.setColor(QPalette::Mid, QColor(0x1d, 0x1f, 0x22));
    dark.setColor(QPalette::Dark, QColor(0x0f, 0x10, 0x11));
    dark.setColor(QPalette::Shadow, QColor(0x0a, 0x0a, 0x0a));
    return dark;
}

// Widgets over the menu's state: the application up, a recording backend and the main queue the
// state posts to, handled by the test itself.
class MenuStateTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    // The menu's state as `backend` has it now, with what it posts to the main queue handled.
    std::shared_ptr<HostMenuState> refreshedState() {
        auto state = std::make_shared<HostMenuState>(backend, main);
        state->refresh();
        main->drain();
        return state;
    }

    // `state` refreshed from `backend`, what it posts to the main queue handled, and `panel`
    // rendered from it.
    void renderRefreshed(HostMenuState& state, MenuPanel& panel) {
        state.refresh();
        main->drain();
        panel.render();
    }

    std::shared_ptr<test::RecordingBackend> backend = std::make_shared<test::RecordingBackend>();
    std::shared_ptr<test::QueuedMain> main = std::make_shared<test::QueuedMain>();
};

} // namespace zelto::qtfixture
