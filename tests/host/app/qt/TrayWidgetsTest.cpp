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

#include <QAbstractButton>
#include <QMenu>

#include "host/app/qt/MenuPanel.h"
#include "host/app/qt/QtMainExecutor.h"
#include "host/app/qt/SetupWindow.h"
#include "host/app/qt/Style.h"
#include "host/app/qt/TrayApplication.h"
#include "tests/support/Eventually.h"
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

// Qt delivers what is awaited from its own event loop, so that loop runs between polls.
bool waitFor(const std::function<bool()>& condition,
             int milliseconds = static_cast<int>(test::kEventuallyTimeout.count())) {
    return test::eventually(condition, std::chrono::milliseconds(milliseconds), {},
                            [] { QApplication::processEvents(QEventLoop::AllEvents, 20); });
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
    // The panel the state's changes render, from the clicks on.
    MenuPanel* shown = nullptr;
    const auto renderShown = [&shown] {
        if (shown)
            shown->render();
    };
    auto state = std::make_shared<HostMenuState>(
        backend, main, HostMenuState::Hooks{.contentChanged = renderShown});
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
    EXPECT_TRUE(panel.findChild<QWidget*>("accessibilityRow")->isVisibleTo(&panel));
    EXPECT_FALSE(panel.findChild<QWidget*>("screenRow")->isVisibleTo(&panel))
        << "the screen can be captured";
    ASSERT_NE(panel.findChild<QPushButton*>("revokeAll"), nullptr);
    ASSERT_NE(panel.findChild<QToolButton*>("disconnectAll"), nullptr);
    EXPECT_EQ(panel.width(), MenuPanel::kWidth);
    // Nothing is cut off: every section fits the panel's own size.
    EXPECT_GE(panel.height(), panel.sizeHint().height());
    saveArtifact(panel, "tray-panel.png");

    // Actions run after the click has been handled, then the panel is updated from the state.
    shown = &panel;
    panel.findChild<QPushButton*>("revokeAll")->click();
    ASSERT_TRUE(waitFor([&] { return backend->paired == 0; }));
    QApplication::processEvents();
    EXPECT_EQ(backend->calls.front(), "closeClients:Pairings were revoked on Studio. paired=2");
    EXPECT_EQ(labelText(panel, "pairedCount"), "No paired devices yet");
    EXPECT_FALSE(panel.findChild<QPushButton*>("revokeAll")->isVisibleTo(&panel));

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
    // The headline is what a phone on the LAN types, the address the QR code carries.
    EXPECT_EQ(labelText(window, "mainAddress"), "192.168.1.20");
    EXPECT_EQ(labelText(window, "hostName"), "Studio");
    EXPECT_EQ(labelText(window, "lanIPs"), "192.168.1.20");
    EXPECT_EQ(labelText(window, "overlayIPs"), "—");
    EXPECT_EQ(labelText(window, "ports"), "session 47900 · relay 47901");
    EXPECT_EQ(labelText(window, "pin"), "123456");
    EXPECT_EQ(labelText(window, "screenStatus"), "Available");
    EXPECT_EQ(labelText(window, "axStatus"), "Unavailable: the X server offers no XTEST extension");
    EXPECT_EQ(labelText(window, "clients"), "No clients connected.");
    EXPECT_EQ(window.lastQRPayload(), "zelto://join?host=192.168.1.20&port=47900&name=Studio");
    EXPECT_TRUE(window.refreshing());
    saveArtifact(window, "setup-window.png");

    window.findChild<QPushButton*>("overlayAction")->click();
    EXPECT_EQ(backend->calls.back(), "open:https://tailscale.com/download/linux");

    // The same join text leaves the code alone; a new address makes it anew.
    window.refresh();
    EXPECT_EQ(window.qrRenders(), 1);
    backend->status->lanAddresses = {"10.0.0.5"};
    window.refresh();
    EXPECT_EQ(window.qrRenders(), 2);

    // The QR code reads back as the join text.
    const QString decoder = QStandardPaths::findExecutable("zbarimg");
    ASSERT_FALSE(decoder.isEmpty()) << "zbarimg is needed to read the code (scripts/deps.sh)";
    QDir().mkpath("artifacts");
    ASSERT_TRUE(window.qrCode().save("artifacts/join-qr.png"));
    QProcess zbar;
    zbar.start(decoder, {"--raw", "-q", "artifacts/join-qr.png"});
    ASSERT_TRUE(zbar.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(),
              "zelto://join?host=10.0.0.5&port=47900&name=Studio");

    // Closing only hides the window and stops its refresh.
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.refreshing());
}

// Every text a person reads: labels, buttons, tooltips, window titles, menu entries.
QStringList readableTexts(QWidget& root) {
    QStringList texts{root.windowTitle(), root.toolTip()};
    for (auto* label : root.findChildren<QLabel*>())
        texts << label->text() << label->toolTip();
    for (auto* button : root.findChildren<QAbstractButton*>())
        texts << button->text() << button->toolTip();
    return texts;
}

void expectLinuxWords(const QStringList& texts, const char* where) {
    for (const QString& text : texts)
        for (const char* word : {"Mac", "iPad", "iPhone", "System Settings", "⌘", "menu bar",
                                 "LaunchAgent", "Grant", "Request"})
            EXPECT_FALSE(text.contains(QString::fromUtf8(word)))
                << where << ": \"" << text.toStdString() << "\" contains " << word;
}

// Each visible text against the colour it is drawn on: the panel's window colour, or the base
// colour of the setup window's cards.
void expectReadable(QWidget& root, QPalette::ColorRole backgroundRole, const char* where) {
    const QColor background = root.palette().color(backgroundRole);
    for (auto* label : root.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&root) || label->text().isEmpty() || !label->pixmap().isNull())
            continue;
        const QColor text = label->palette().color(label->foregroundRole());
        EXPECT_GE(Style::contrast(text, background), Style::kMinimumTextContrast)
            << where << ": \"" << label->text().toStdString() << "\" is "
            << text.name().toStdString() << " on " << background.name().toStdString();
    }
    for (auto* button : root.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&root) || button->text().isEmpty())
            continue;
        const QColor text = button->palette().color(button->foregroundRole());
        const QColor behind = button->palette().color(button->backgroundRole());
        EXPECT_GE(Style::contrast(text, behind), Style::kMinimumTextContrast)
            << where << ": button \"" << button->text().toStdString() << "\"";
    }
}

TEST(Style, ContrastAndReadableColours) {
    EXPECT_NEAR(Style::contrast(Qt::black, Qt::white), 21.0, 0.01);
    EXPECT_NEAR(Style::contrast(QColor(184, 184, 184), QColor(239, 239, 239)), 1.7, 0.1)
        << "the old secondary text";
    for (const QColor background :
         {QColor(239, 239, 239), QColor(255, 255, 255), QColor(40, 40, 40)})
        for (const auto status :
             {StatusColor::red, StatusColor::orange, StatusColor::green, StatusColor::gray})
            EXPECT_GE(Style::contrast(Style::textColor(status, background), background), 4.5);
    QPalette dark;
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Window, QColor(45, 45, 45));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    QPalette light;
    light.setColor(QPalette::WindowText, Qt::black);
    light.setColor(QPalette::Window, QColor(239, 239, 239));
    light.setColor(QPalette::Base, Qt::white);
    for (const QPalette& palette : {light, dark}) {
        const QColor soft = Style::secondaryText(palette);
        EXPECT_GE(Style::contrast(soft, palette.color(QPalette::Window)), 4.5);
        EXPECT_GE(Style::contrast(soft, palette.color(QPalette::Base)), 4.5);
        EXPECT_NE(soft, palette.color(QPalette::WindowText)) << "still a secondary shade";
    }
}

// Everything the panel and the setup window can show, in the states that show the most.
TEST_F(TrayWidgets, TextsAreTrueOnLinuxAndReadable) {
    backend->clients = {ClientSummary{"Pixel", "192.168.1.30",
                                      Date{Date::now().secondsSince1970 - 75}, std::nullopt}};
    backend->console = std::nullopt;
    backend->screen = false;
    backend->input = false;
    backend->port = false;
    backend->use = PortUse::anotherProgram;
    auto state = std::make_shared<HostMenuState>(backend, main);
    state->refresh();
    main->drain();
    MenuPanel panel(state);
    panel.show();
    QApplication::processEvents();
    EXPECT_TRUE(panel.findChild<QWidget*>("screenRow")->isVisibleTo(&panel));
    EXPECT_TRUE(panel.findChild<QWidget*>("accessibilityRow")->isVisibleTo(&panel));
    EXPECT_EQ(panel.findChildren<QPushButton*>().size(), 3u) << "revoke, setup and quit only";
    expectLinuxWords(readableTexts(panel), "panel");
    expectReadable(panel, QPalette::Window, "panel");
    EXPECT_EQ(labelText(panel, "magnify"), "<no magnify>");
    EXPECT_EQ(panel.findChild<QCheckBox*>("magnify")->text(), "Map pinch zoom to Ctrl-scroll");

    // The whole status is there to read, not cut off at the panel's edge.
    auto* status = panel.findChild<QLabel*>("statusLine");
    EXPECT_EQ(status->text(), "Port 47900 is in use by another program");
    EXPECT_GE(status->height(), status->heightForWidth(status->width()));
    EXPECT_LE(status->geometry().right(), panel.width());
    saveArtifact(panel, "tray-panel-port-in-use.png");

    std::vector<NetworkStatus> states;
    for (const auto health :
         {OverlayHealth::online, OverlayHealth::notReady, OverlayHealth::notInstalled}) {
        NetworkStatus status = lanStatus();
        status.overlay = OverlayKind::tailscale;
        status.health = health;
        status.guidance = "whatever the network reports";
        states.push_back(status);
    }
    SetupWindow window(backend, main);
    for (const auto& status : states) {
        backend->status = status;
        window.present();
        main->drain();
        QApplication::processEvents();
        auto* action = window.findChild<QPushButton*>("overlayAction");
        if (status.health == OverlayHealth::notReady) {
            EXPECT_FALSE(action->isVisibleTo(&window)) << "nothing to open on this desktop";
            EXPECT_NE(labelText(window, "overlayGuidance").indexOf("tailscale up"), -1);
        }
        expectLinuxWords(readableTexts(window), "setup window");
        expectReadable(window, QPalette::Base, "setup window");
    }
    saveArtifact(window, "setup-window-not-signed-in.png");
    window.close();
}

// The panel is made once: a refresh changes texts and rows in place, so a tooltip that is up
// stays up and the header does not move when the disconnect button comes and goes.
TEST_F(TrayWidgets, PanelUpdatesInPlace) {
    auto state = std::make_shared<HostMenuState>(backend, main);
    state->refresh();
    main->drain();
    MenuPanel panel(state);
    panel.show();
    QApplication::processEvents();
    auto* title = panel.findChild<QLabel*>("title");
    auto* pin = panel.findChild<QLabel*>("pin");
    auto* disconnect = panel.findChild<QToolButton*>("disconnectAll");
    const QRect titleBefore = title->geometry();
    const QRect dotBefore = panel.findChild<QWidget*>("statusDot")->geometry();
    EXPECT_FALSE(disconnect->isVisibleTo(&panel));

    backend->clients = {
        ClientSummary{"Pixel", "192.168.1.30", Date{Date::now().secondsSince1970 - 5},
                      std::nullopt},
        ClientSummary{"Tab", "192.168.1.31", Date{Date::now().secondsSince1970 - 9}, std::nullopt}};
    backend->currentPIN = "999999";
    state->refresh();
    main->drain();
    panel.render();
    QApplication::processEvents();
    EXPECT_EQ(panel.findChild<QLabel*>("title"), title);
    EXPECT_EQ(panel.findChild<QLabel*>("pin"), pin);
    EXPECT_EQ(pin->text(), "999999");
    EXPECT_TRUE(disconnect->isVisibleTo(&panel));
    // The texts keep their place and width; only their height may follow the text.
    EXPECT_EQ(title->geometry().topLeft(), titleBefore.topLeft()) << "the header keeps its layout";
    EXPECT_EQ(title->geometry().width(), titleBefore.width());
    EXPECT_EQ(panel.findChild<QWidget*>("statusDot")->geometry().x(), dotBefore.x());
    const auto names = panel.findChildren<QLabel*>("clientName");
    ASSERT_EQ(names.size(), 2);
    QLabel* firstRow = names[0];

    // The same rows carry the next list; one that is no longer needed is hidden.
    backend->clients.pop_back();
    backend->clients[0].name = "Pixel 8";
    state->refresh();
    main->drain();
    panel.render();
    EXPECT_EQ(panel.findChildren<QLabel*>("clientName")[0], firstRow);
    EXPECT_EQ(firstRow->text(), "Pixel 8");
    int shown = 0;
    for (auto* row : panel.findChildren<QLabel*>("clientName"))
        shown += row->isVisibleTo(&panel) ? 1 : 0;
    EXPECT_EQ(shown, 1);

    // A crowd is counted after the first rows, not given a row each.
    backend->clients.clear();
    for (int i = 0; i < 40; ++i)
        backend->clients.push_back(
            ClientSummary{"Device " + std::to_string(i), "10.0.0.1", Date::now(), std::nullopt});
    state->refresh();
    main->drain();
    panel.render();
    EXPECT_EQ(panel.findChildren<QLabel*>("clientName").size(),
              static_cast<qsizetype>(MenuPanel::kMaxClientRows));
    EXPECT_EQ(panel.findChildren<QLabel*>("clientName")[0], firstRow);
    EXPECT_EQ(labelText(panel, "moreClients"), "and 32 more");
    EXPECT_EQ(labelText(panel, "statusLine"), "Connected to 40 devices");
}

// Quit ends the application even with the setup window open (a window that refused its close
// event would cancel the quit), and stops the host once.
TEST_F(TrayWidgets, QuitWithTheSetupWindowOpen) {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "runs where no tray is";
    int stops = 0;
    TrayApplication::Hooks hooks;
    hooks.stopHost = [&stops] { ++stops; };
    auto app = std::make_shared<TrayApplication>(backend, std::make_shared<QtMainExecutor>(),
                                                 std::move(hooks));
    app->install();
    ASSERT_FALSE(app->usesTray());
    ASSERT_TRUE(waitFor([&] { return app->panel() && app->panel()->isVisible(); }));
    app->panel()->findChild<QPushButton*>("openSetup")->click();
    ASSERT_TRUE(waitFor([&] { return app->setupWindow() && app->setupWindow()->isVisible(); }));

    // Without a tray the closed panel comes back on request, in front of nothing else.
    app->panel()->close();
    EXPECT_FALSE(app->panel()->isVisible());
    app->bringForward();
    EXPECT_TRUE(app->setupWindow()->isVisible()) << "the open setup window is what comes forward";

    QTimer::singleShot(0, [&] { app->quit(); });
    QTimer::singleShot(0, [&] { app->quit(); });                  // twice: still one stop
    QTimer::singleShot(10000, [] { QCoreApplication::exit(1); }); // a quit that never comes
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(stops, 1);
    app.reset();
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
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "needs a display without a tray of its own";

    // The application starts before the tray does: the panel is a window until the tray comes.
    int stops = 0;
    TrayApplication::Hooks hooks;
    hooks.stopHost = [&stops] { ++stops; };
    auto app = std::make_shared<TrayApplication>(backend, std::make_shared<QtMainExecutor>(),
                                                 std::move(hooks));
    app->install();
    ASSERT_FALSE(app->usesTray());
    ASSERT_TRUE(waitFor([&] { return app->panel() && app->panel()->isVisible(); }));
    app->panel()->close();

    QProcess tray;
    tray.start(trayer, {"--edge", "top", "--align", "right", "--SetDockType", "true",
                        "--transparent", "false"});
    ASSERT_TRUE(tray.waitForStarted());
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    ASSERT_TRUE(waitFor([&] { return app->usesTray(); }, 10000)) << "the late tray got no icon";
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
