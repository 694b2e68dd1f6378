// The tray application as a Wayland client of a headless GNOME compositor
// (scripts/with-own-gnome.sh): without a StatusNotifierWatcher on the session bus the panel opens
// as a window; with one (status_notifier_watcher.py stands in for the desktop's), the icon
// registers there as a StatusNotifierItem. Qt decides once per process whether the watcher is
// there, so each case runs in a process of its own (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWindow>
#include <cstdlib>

#include "host/app/qt/MenuPanel.h"
#include "host/app/qt/QtMainExecutor.h"
#include "host/app/qt/TrayApplication.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeMenuBackend.h"

namespace zelto {
namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "test_host_app_wayland";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* created = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return created;
    }();
    return *app;
}

bool waitFor(const std::function<bool()>& condition) {
    return test::eventually(condition, test::kEventuallyTimeout, {},
                            [] { QApplication::processEvents(QEventLoop::AllEvents, 20); });
}

std::shared_ptr<TrayApplication> startTray() {
    auto app = std::make_shared<TrayApplication>(std::make_shared<test::RecordingBackend>(),
                                                 std::make_shared<QtMainExecutor>(),
                                                 TrayApplication::Hooks{});
    app->install();
    return app;
}

TEST(PanelOnWayland, WindowWithoutAWatcher) {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under scripts/with-own-gnome.sh";
    application();
    ASSERT_EQ(QGuiApplication::platformName(), "wayland");
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    auto app = startTray();
    EXPECT_FALSE(app->usesTray());
    ASSERT_TRUE(waitFor([&] { return app->panel() && app->panel()->isVisible(); }));
    EXPECT_TRUE(app->panel()->isWindow());
    EXPECT_FALSE(app->panel()->windowFlags().testFlag(Qt::Popup));
    // Exposed by the compositor, the window has a size it laid out.
    EXPECT_TRUE(waitFor([&] { return app->panel()->windowHandle()->isExposed(); }));
    app.reset();
}

// The panel opened at start (no tray) is in view: not minimized (a Wayland client could not bring
// back a window of its own that the compositor minimized), exposed by the compositor beside the
// window being worked in. A second start shows it again as a new window, and the token it handed
// on is spent: no child of the host inherits it.
TEST(PanelOnWayland, WindowAtStartIsInViewAndASecondStartShowsItAgain) {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under scripts/with-own-gnome.sh";
    application();
    QWidget work;
    work.setWindowTitle("work");
    work.resize(400, 300);
    work.show();
    ASSERT_TRUE(waitFor([&] { return work.isActiveWindow(); })) << "work never had the focus";
    auto app = startTray();
    ASSERT_TRUE(waitFor([&] { return app->panel() && app->panel()->isVisible(); }));
    MenuPanel& panel = *app->panel();
    EXPECT_FALSE(panel.isMinimized());
    EXPECT_FALSE(panel.windowState().testFlag(Qt::WindowMinimized));
    ASSERT_TRUE(waitFor([&] { return panel.windowHandle()->isExposed(); }));

    panel.showMinimized();
    QApplication::processEvents();
    app->bringForward("zelto-test-token");
    EXPECT_FALSE(panel.isMinimized());
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(waitFor([&] { return panel.windowHandle()->isExposed(); }));
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
    app.reset();
}

TEST(PanelOnWayland, StatusNotifierItemWithAWatcher) {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under scripts/with-own-gnome.sh";
    QProcess watcher;
    watcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The system interpreter, which has the D-Bus and GLib bindings (scripts/deps.sh).
    watcher.start("/usr/bin/python3", {QString(ZELTO_TEST_SOURCE_DIR) +
                                       "/tests/host/app/wayland/status_notifier_watcher.py"});
    ASSERT_TRUE(watcher.waitForStarted());
    QByteArray said;
    const auto heard = [&](const char* line) {
        return test::eventually(
            [&] {
                watcher.waitForReadyRead(50);
                said += watcher.readAllStandardOutput();
                return said.contains(line);
            },
            test::kEventuallyTimeout, {},
            [] {
                if (QCoreApplication::instance())
                    QApplication::processEvents(QEventLoop::AllEvents, 20);
            });
    };
    ASSERT_TRUE(heard("ready")) << said.toStdString();
    // Only now: Qt looks for the watcher once, when first asked.
    application();
    ASSERT_EQ(QGuiApplication::platformName(), "wayland");
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    auto app = startTray();
    EXPECT_TRUE(app->usesTray());
    EXPECT_TRUE(heard("registered ")) << said.toStdString();
    EXPECT_FALSE(app->panel() && app->panel()->isVisible()) << "the icon, not a window, at start";
    // Opened from the icon, the panel is a window: a Wayland client places no popup of its own.
    app->togglePanel();
    ASSERT_TRUE(waitFor([&] { return app->panel() && app->panel()->isVisible(); }));
    EXPECT_FALSE(app->panel()->windowFlags().testFlag(Qt::Popup));
    app.reset();
    watcher.closeWriteChannel();
    if (!watcher.waitForFinished(5000))
        watcher.kill();
}

} // namespace
} // namespace zelto
