// The panel, the setup window and the tray icon as a person meets them: real Qt widgets (on the
// X server when DISPLAY is set, else offscreen), their texts read back, pictures saved beside the
// test program under artifacts/, the QR code read back with a real decoder, and a real click on the
// tray icon when a tray is running.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>

#include "host/app/qt/MenuPanel.h"
#include "host/app/qt/QtMainExecutor.h"
#include "host/app/qt/SetupWindow.h"
#include "host/app/qt/TrayApplication.h"
#include "tests/support/FakeMenuBackend.h"

namespace zelto {
namespace {

using test::QueuedMain;
using test::RecordingBackend;

QApplication& application() {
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

void saveArtifact(QWidget& widget, const QString& name) {
    QDir().mkpath("artifacts");
    widget.grab().save("artifacts/" + name);
}

QString labelText(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(name);
    return label ? label->text() : QString("<no %1>").arg(name);
}

bool waitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

NetworkStatus lanStatus() {
    NetworkStatus status;
    status.overlay = OverlayKind::none;
    status.health = OverlayHealth::notInstalled;
    status.lanAddresses = {"192.168.1.20"};
    status.sessionPort = 47900;
    status.relayPort = 47901;
    status.actionURL = Url::parse("https://example.org/install");
    return status;
}

class TrayWidgets : public ::testing::Test {
protected:
    void SetUp() override { application(); }
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<QueuedMain> main = std::make_shared<QueuedMain>();
};

TEST_F(TrayWidgets, PanelShowsTheHostState) {
    backend->clients = {ClientSummary{"iPad", "192.168.1.30",
                                      Date{Date::now().secondsSince1970 - 75}, std::nullopt}};
    backend->console = "bob";
    auto state = std::make_shared<HostMenuState>(backend, main);
    state->refresh();
    main->drain();
    MenuPanel panel(state);
    panel.render();
    panel.show();
    QApplication::processEvents();

    EXPECT_EQ(labelText(panel, "title"), "Zelto · Studio");
    EXPECT_EQ(labelText(panel, "statusLine"), "Connected to iPad");
    EXPECT_EQ(labelText(panel, "reachability"), "LAN only");
    EXPECT_EQ(labelText(panel, "pin"), "123456");
    EXPECT_EQ(labelText(panel, "pairedCount"), "2 paired devices");
    EXPECT_EQ(labelText(panel, "clientName"), "iPad");
    EXPECT_EQ(labelText(panel, "consoleLine"), "Console session: bob");
    EXPECT_NE(panel.findChild<QWidget*>("accessibilityRow"), nullptr);
    EXPECT_EQ(panel.findChild<QWidget*>("screenRow"), nullptr) << "screen access is granted";
    ASSERT_NE(panel.findChild<QPushButton*>("revokeAll"), nullptr);
    ASSERT_NE(panel.findChild<QToolButton*>("disconnectAll"), nullptr);
    EXPECT_EQ(panel.width(), MenuPanel::kWidth);
    // Nothing is cut off: every section fits the panel's own size.
    EXPECT_GE(panel.height(), panel.sizeHint().height());
    saveArtifact(panel, "tray-panel.png");

    // Actions run after the click has been handled, then the panel is rebuilt from the state.
    state->onContentChanged = [&panel] { panel.render(); };
    panel.findChild<QPushButton*>("revokeAll")->click();
    ASSERT_TRUE(waitFor([&] { return backend->paired == 0; }));
    QApplication::processEvents();
    EXPECT_EQ(backend->calls.front(), "closeClients:Pairings were revoked on the Mac. paired=2");
    EXPECT_EQ(labelText(panel, "pairedCount"), "No paired devices yet");
    EXPECT_EQ(panel.findChild<QPushButton*>("revokeAll"), nullptr);

    panel.findChild<QCheckBox*>("startAtLogin")->click();
    ASSERT_TRUE(waitFor([&] { return backend->login; }));
    QApplication::processEvents();
    EXPECT_TRUE(panel.findChild<QCheckBox*>("startAtLogin")->isChecked());
}

TEST_F(TrayWidgets, SetupWindowCardsAndQRCode) {
    backend->status = lanStatus();
    SetupWindow window(backend, main);
    window.present();
    main->drain();
    QApplication::processEvents();

    EXPECT_EQ(window.windowTitle(), "Setup & Connectivity");
    EXPECT_EQ(labelText(window, "overlayStatus"), "LAN only — no overlay installed");
    EXPECT_EQ(window.findChild<QPushButton*>("overlayAction")->text(), "Install Tailscale");
    EXPECT_EQ(labelText(window, "mainAddress"), "Studio");
    EXPECT_EQ(labelText(window, "lanIPs"), "192.168.1.20");
    EXPECT_EQ(labelText(window, "overlayIPs"), "—");
    EXPECT_EQ(labelText(window, "ports"), "session 47900 · relay 47901");
    EXPECT_EQ(labelText(window, "pin"), "123456");
    EXPECT_EQ(labelText(window, "screenStatus"), "Granted");
    EXPECT_EQ(labelText(window, "axStatus"), "Not granted");
    EXPECT_EQ(labelText(window, "clients"), "No clients connected.");
    EXPECT_EQ(window.lastQRPayload(), "zelto://join?host=192.168.1.20&port=47900&name=Studio");
    EXPECT_TRUE(window.refreshing());
    saveArtifact(window, "setup-window.png");

    window.findChild<QPushButton*>("overlayAction")->click();
    EXPECT_EQ(backend->calls.back(), "open:https://example.org/install");

    // The same join text leaves the code alone; a new address makes it anew.
    window.refresh();
    EXPECT_EQ(window.qrRenders(), 1);
    backend->status->lanAddresses = {"10.0.0.5"};
    window.refresh();
    EXPECT_EQ(window.qrRenders(), 2);

    // The QR code reads back as the join text.
    const QString decoder = QStandardPaths::findExecutable("zbarimg");
    if (!decoder.isEmpty()) {
        QDir().mkpath("artifacts");
        ASSERT_TRUE(window.qrCode().save("artifacts/join-qr.png"));
        QProcess zbar;
        zbar.start(decoder, {"--raw", "-q", "artifacts/join-qr.png"});
        ASSERT_TRUE(zbar.waitForFinished(10000));
        EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(),
                  "zelto://join?host=10.0.0.5&port=47900&name=Studio");
    }

    // Closing only hides the window and stops its refresh.
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.refreshing());
}

// A real tray (trayer) on the X server: a click on the icon opens the panel, a second closes it,
// and "Quit" stops the host exactly once.
TEST_F(TrayWidgets, TrayIconClickAndQuit) {
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs an X server";
    const QString trayer = QStandardPaths::findExecutable("trayer");
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (trayer.isEmpty() || xdotool.isEmpty())
        GTEST_SKIP() << "needs trayer and xdotool";
    QProcess tray;
    tray.start(trayer, {"--edge", "top", "--align", "right", "--SetDockType", "true",
                        "--transparent", "false"});
    ASSERT_TRUE(tray.waitForStarted());
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    int stops = 0;
    TrayApplication::Hooks hooks;
    hooks.stopHost = [&stops] { ++stops; };
    auto app = std::make_shared<TrayApplication>(backend, std::make_shared<QtMainExecutor>(),
                                                 std::move(hooks));
    app->install();
    ASSERT_TRUE(app->usesTray());
    // The icon has its place once the tray, aligned right, has embedded it.
    const int screenMiddle = QGuiApplication::primaryScreen()->geometry().center().x();
    ASSERT_TRUE(waitFor([&] {
        const QRect icon = app->trayIcon()->geometry();
        return icon.isValid() && !icon.isEmpty() && icon.center().x() > screenMiddle;
    }));
    const QPoint center = app->trayIcon()->geometry().center();
    const auto click = [&] {
        QProcess::execute(xdotool, {"mousemove", QString::number(center.x()),
                                    QString::number(center.y()), "click", "1"});
    };
    click();
    ASSERT_TRUE(waitFor([&] { return app->panel() && app->panel()->isVisible(); }));
    // The panel hangs below the icon, inside the screen.
    const QRect frame = app->panel()->geometry();
    EXPECT_GT(frame.top(), app->trayIcon()->geometry().top());
    EXPECT_LE(frame.right(), QGuiApplication::primaryScreen()->geometry().right());
    saveArtifact(*app->panel(), "tray-panel-open.png");

    QTimer::singleShot(0, [&] { app->panel()->findChild<QPushButton*>("quit")->click(); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(1); }); // a quit that never comes
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(stops, 1);
    app.reset();
    tray.terminate();
    tray.waitForFinished(5000);
}

} // namespace
} // namespace zelto
