// The tray application as a Wayland client of a headless compositor (scripts/with-own-gnome.sh;
// the focus cases, with the host's record of what it brought forward, under with-own-kwin.sh and
// with-own-sway.sh): without a StatusNotifierWatcher on the session bus the panel opens as a
// window; with one (status_notifier_watcher.py stands in for the desktop's), the icon registers
// there as a StatusNotifierItem. Qt decides once per process whether the watcher is there, so
// each case runs in a process of its own (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/app/ClientActivations.h"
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

// The compositor this process is a client of: the peer of a connection to its socket.
pid_t compositorPid() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!runtime || !display)
        return -1;
    const std::string path = display[0] == '/' ? display : std::string(runtime) + "/" + display;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred peer{};
    socklen_t length = sizeof(peer);
    const bool known = fd >= 0 &&
                       ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    if (fd >= 0)
        ::close(fd);
    return known ? peer.pid : -1;
}

// How the panel opened at start meets a window brought forward for a client.
struct FocusCase {
    // The compositor is stopped for this long right after the panel was shown, as a busy or
    // paused compositor maps it late.
    std::chrono::seconds pause;
    // A person pressed in the panel before its activation came: put to the panel's window before
    // anything the compositor sent is read, so it comes first.
    bool personPressed = false;
    // The bring-forward is recorded only after the panel took the focus, as when the compositor
    // raised the window and mapped the panel right behind it while the host still waited for the
    // desktop's answer.
    bool recordedAfterActivation = false;
    // How often the window is brought forward again.
    int handedBack = 0;
};

// The panel hands the focus back once however late its activation comes, and however late the
// bring-forward it hands back to is recorded, unless a person pressed in the panel first. The
// hook is the host's own: it hands back through the record of what was brought forward.
void expectFocusHandedBack(const FocusCase& c) {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under a headless compositor";
    application();
    ASSERT_EQ(QGuiApplication::platformName(), "wayland");
    const pid_t compositor = compositorPid();
    ASSERT_GT(compositor, 0) << "the compositor's process is not known";
    std::atomic<int> handedBack{0};
    const auto bringForward = [&handedBack] { ++handedBack; };
    auto activations = std::make_shared<ClientActivations>();
    if (!c.recordedAfterActivation)
        activations->record(bringForward);
    TrayApplication::Hooks hooks;
    hooks.startPanelActivated = [activations] { activations->handBack(); };
    auto app =
        std::make_shared<TrayApplication>(std::make_shared<test::RecordingBackend>(),
                                          std::make_shared<QtMainExecutor>(), std::move(hooks));
    // Showing the panel waits for the compositor: it is stopped only once the panel is shown,
    // and nothing the compositor sent since is read before it goes on.
    app->install();
    ASSERT_TRUE(app->panel() && app->panel()->isVisible());
    ASSERT_EQ(::kill(compositor, SIGSTOP), 0) << std::strerror(errno);
    if (c.personPressed) {
        QWindow* window = app->panel()->windowHandle();
        ASSERT_NE(window, nullptr);
        const QPointF at(20, 20);
        QMouseEvent press(QEvent::MouseButtonPress, at, window->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &press);
    }
    std::this_thread::sleep_for(c.pause);
    ASSERT_EQ(::kill(compositor, SIGCONT), 0) << std::strerror(errno);
    // The application's active window, not only the compositor's word: the keyboard came.
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == app->panel(); }))
        << "the compositor never activated the panel";
    // What the activation scheduled has run once the queue is empty.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (c.recordedAfterActivation)
        activations->record(bringForward);
    // The record's queue runs in order: once a last bring-forward asked for now has run, so has
    // every one before it.
    std::atomic<bool> drained{false};
    activations->record([&drained] { drained = true; });
    activations->handBack();
    ASSERT_TRUE(waitFor([&] { return drained.load(); }));
    EXPECT_EQ(handedBack.load(), c.handedBack);
    app.reset();
}

TEST(PanelOnWayland, FocusIsHandedBackHoweverLateThePanelIsActivated) {
    expectFocusHandedBack({.pause = std::chrono::seconds(7), .handedBack = 1});
}

TEST(PanelOnWayland, AWindowRecordedAfterThePanelTookTheFocusIsHandedItBack) {
    expectFocusHandedBack(
        {.pause = std::chrono::seconds(1), .recordedAfterActivation = true, .handedBack = 1});
}

TEST(PanelOnWayland, APersonsPressInThePanelKeepsTheFocus) {
    expectFocusHandedBack({.pause = std::chrono::seconds(1), .personPressed = true});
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
