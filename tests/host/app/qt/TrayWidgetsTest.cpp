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
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QMenu>

#include "host/app/MenuTexts.h"
#include "host/app/qt/Appearance.h"
#include "host/app/qt/MenuPanel.h"
#include "host/app/qt/QtMainExecutor.h"
#include "host/app/qt/SetupWindow.h"
#include "host/app/qt/Style.h"
#include "host/app/qt/TrayApplication.h"
#include "host/platform/gnome/GnomeDesktop.h"
#include "tests/host/app/qt/QtWidgetsFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeMenuBackend.h"
#include "tests/support/ScopedEnv.h"

#include <time.h>

namespace zelto {
namespace {

using namespace qtfixture;
using test::QueuedMain;
using test::RecordingBackend;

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

// Shows `widget` and lets Qt lay it out and paint it.
void showNow(QWidget& widget) {
    widget.show();
    QApplication::processEvents();
}

class TrayWidgets : public MenuStateTest {
protected:
    // Presents the setup window as `backend` has things now, laid out and painted.
    void presentNow(SetupWindow& window) {
        window.present();
        main->drain();
        QApplication::processEvents();
    }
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
    presentNow(window);

    EXPECT_EQ(window.windowTitle(), "Setup & Connectivity");
    EXPECT_EQ(labelText(window, "overlayStatus"), "LAN only — no overlay installed");
    EXPECT_EQ(window.findChild<QPushButton*>("overlayAction")->text(), "Install Tailscale");
    // The headline is what a phone on the LAN types, the address the QR code carries.
    EXPECT_EQ(labelText(window, "mainAddress"), "192.168.1.20");
    EXPECT_EQ(labelText(window, "hostName"), "Studio");
    EXPECT_EQ(labelText(window, "lanIPs"), "192.168.1.20");
    EXPECT_EQ(labelText(window, "overlayIPs"), "none");
    EXPECT_EQ(labelText(window, "ports"), "session 47900 · relay 47901");
    EXPECT_EQ(labelText(window, "pin"), "123456");
    // Where a person pairs: what travels in the clear, and what to do about it.
    EXPECT_EQ(labelText(window, "unencryptedNote"),
              "The connection is not encrypted: pair and connect only on a network you trust, or "
              "over Tailscale or ZeroTier.");
    EXPECT_EQ(labelText(window, "screenStatus"), "Available");
    EXPECT_EQ(labelText(window, "axStatus"), "Unavailable: the X server offers no XTEST extension");
    EXPECT_EQ(labelText(window, "clients"), "No phone or tablet connected.");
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
    const QString qrFile = "artifacts/" + scalePrefix() + "join-qr.png";
    ASSERT_TRUE(window.qrCode().save(qrFile));
    QProcess zbar;
    zbar.start(decoder, {"--raw", "-q", qrFile});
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
        for (const auto status : {StatusColor::red, StatusColor::orange, StatusColor::green,
                                  StatusColor::gray, StatusColor::waiting})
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

// On a GNOME desktop the notices and the setup window name what that desktop lacks, never the
// X display.
TEST_F(TrayWidgets, NoticesNameWhatThisDesktopLacks) {
    backend->texts = desktopTexts(GnomeDesktop().phrases());
    backend->screen = false;
    backend->input = false;
    auto state = refreshedState();
    MenuPanel panel(state);
    showNow(panel);
    QStringList shown;
    for (auto* label : panel.findChild<QWidget*>("screenRow")->findChildren<QLabel*>())
        shown << label->text();
    for (auto* label : panel.findChild<QWidget*>("accessibilityRow")->findChildren<QLabel*>())
        shown << label->text();
    EXPECT_TRUE(shown.contains("The desktop's screen-cast service (GNOME) does not answer, so "
                               "nothing can be streamed to your phone or tablet."))
        << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains("The desktop's remote-desktop service (GNOME) does not answer, so "
                               "taps and keys from your phone or tablet cannot reach your apps."))
        << shown.join(" | ").toStdString();
    EXPECT_FALSE(shown.join(" ").contains("X display"));

    SetupWindow window(backend, main);
    presentNow(window);
    EXPECT_EQ(labelText(window, "screenStatus"),
              "Unavailable: the desktop's screen-cast service (GNOME) does not answer");
    EXPECT_EQ(labelText(window, "axStatus"),
              "Unavailable: the desktop's remote-desktop service (GNOME) does not answer");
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
    auto state = refreshedState();
    MenuPanel panel(state);
    showNow(panel);
    EXPECT_TRUE(panel.findChild<QWidget*>("screenRow")->isVisibleTo(&panel));
    EXPECT_TRUE(panel.findChild<QWidget*>("accessibilityRow")->isVisibleTo(&panel));
    EXPECT_EQ(panel.findChildren<QPushButton*>().size(), 4u)
        << "revoke, allow pairing, setup and quit only";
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
        presentNow(window);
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
// Too many wrong PINs: the panel and the setup window's PIN card say until when and what caused
// it, with a button that lifts it; a fixed PIN that guessers try first is warned about under it.
TEST_F(TrayWidgets, PanelAndSetupWindowTellOfALockOnPairingAndLiftIt) {
    const test::ScopedEnv utc("TZ", "UTC");
    tzset();
    PairingState::Lock lock;
    lock.until = std::chrono::system_clock::time_point(std::chrono::seconds(1704112325));
    lock.wrongPINs = 20;
    lock.addresses = 17;
    backend->lock = lock;
    backend->fixedPIN = true;
    backend->currentPIN = "121212";
    const QString lockText = "Pairing is locked until 12:32:05 after 20 wrong PINs from 17 "
                             "addresses.";
    const QString warning = "Guessers try this PIN first (a pair or a triple of digits "
                            "repeated). Start Zelto Host with six digits of your own, or "
                            "without a fixed PIN for a random one.";

    MenuPanel* shown = nullptr;
    auto state = std::make_shared<HostMenuState>(backend, main,
                                                 HostMenuState::Hooks{.contentChanged = [&shown] {
                                                     if (shown)
                                                         shown->render();
                                                 }});
    state->refresh();
    main->drain();
    MenuPanel panel(state);
    shown = &panel;
    panel.render();
    showNow(panel);
    EXPECT_EQ(labelText(panel, "pairingLockText"), lockText);
    EXPECT_EQ(labelText(panel, "pinWarning"), warning);
    EXPECT_EQ(labelText(panel, "pin"), "121212");
    EXPECT_FALSE(panel.findChild<QWidget*>("pinNote")->isVisibleTo(&panel));
    expectLinuxWords(readableTexts(panel), "locked panel");
    expectReadable(panel, QPalette::Window, "locked panel");
    saveArtifact(panel, "tray-panel-pairing-locked.png");

    SetupWindow window(backend, main);
    presentNow(window);
    EXPECT_EQ(labelText(window, "pairingLock"), lockText);
    EXPECT_EQ(labelText(window, "pinWarning"), warning);
    EXPECT_TRUE(window.findChild<QPushButton*>("allowPairingNow")->isVisibleTo(&window));

    panel.findChild<QPushButton*>("allowPairingNow")->click();
    ASSERT_TRUE(waitFor([&] { return !backend->lock; }));
    QApplication::processEvents();
    EXPECT_FALSE(panel.findChild<QWidget*>("pairingLock")->isVisibleTo(&panel));
    EXPECT_TRUE(panel.findChild<QWidget*>("pinNote")->isVisibleTo(&panel));

    backend->lock = lock;
    window.refresh();
    window.findChild<QPushButton*>("allowPairingNow")->click();
    EXPECT_FALSE(backend->lock);
    EXPECT_FALSE(window.findChild<QWidget*>("pairingLock")->isVisibleTo(&window));
    EXPECT_EQ(std::count(backend->calls.begin(), backend->calls.end(), "allowPairingNow"), 2);
}

TEST_F(TrayWidgets, PanelUpdatesInPlace) {
    auto state = refreshedState();
    MenuPanel panel(state);
    showNow(panel);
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
    renderRefreshed(*state, panel);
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
    renderRefreshed(*state, panel);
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
    renderRefreshed(*state, panel);
    EXPECT_EQ(panel.findChildren<QLabel*>("clientName").size(),
              static_cast<qsizetype>(MenuPanel::kMaxClientRows));
    EXPECT_EQ(panel.findChildren<QLabel*>("clientName")[0], firstRow);
    EXPECT_EQ(labelText(panel, "moreClients"), "and 32 more");
    EXPECT_EQ(labelText(panel, "statusLine"), "Connected to 40 devices");
}

// The lines `label` wraps its text into at its present width.
QStringList wrappedLines(const QLabel& label) {
    QTextLayout layout(label.text(), label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label.contentsRect().width());
        lines << label.text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// Both windows at their tallest (nine devices, both notices, the console line) within the screen
// they open on, at the scale of the run: the panel's "Setup & Connectivity…" and "Quit" in view
// without scrolling, everything else reached by scrolling; the setup window's title bar on the
// screen and its last card reached by scrolling. Its devices read as a list: an entry each, apart
// from the next, and no age wrapped onto a line of its own.
TEST_F(TrayWidgets, WindowsFitTheScreen) {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "runs where no tray is";
    backend->clients = devices(9);
    for (auto& device : backend->clients)
        device.lastProbe = Date{Date::now().secondsSince1970 - 2};
    backend->screen = false;
    backend->input = false;
    backend->status = lanStatus();
    auto app = std::make_shared<TrayApplication>(backend, std::make_shared<QtMainExecutor>(),
                                                 TrayApplication::Hooks{});
    app->install();
    ASSERT_TRUE(waitFor([&] { return app->panel() && app->panel()->isVisible(); }));
    MenuPanel& panel = *app->panel();
    ASSERT_TRUE(waitFor([&] { return labelText(panel, "moreClients") == "and 1 more"; }));
    QApplication::processEvents();
    const QRect area = panel.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(panel.frameGeometry()))
        << "panel " << panel.frameGeometry().height() << " high on " << area.height();
    for (const char* name : {"openSetup", "quit"}) {
        auto* button = panel.findChild<QPushButton*>(name);
        EXPECT_TRUE(button->isVisible()) << name;
        EXPECT_TRUE(area.contains(globalRect(button))) << name << " is off the screen";
        EXPECT_TRUE(
            panel.rect().contains(QRect(button->mapTo(&panel, QPoint(0, 0)), button->size())))
            << name << " is cut by the panel";
    }
    // What scrolls comes into view inside the panel's scroll area when scrolled to.
    for (const char* name : {"revokeAll", "magnify", "startAtLogin", "statusDot"}) {
        auto* widget = panel.findChild<QWidget*>(name);
        ASSERT_NE(widget, nullptr) << name;
        panel.scrollArea()->ensureWidgetVisible(widget);
        QApplication::processEvents();
        const QRect viewport = globalRect(panel.scrollArea()->viewport());
        EXPECT_TRUE(viewport.contains(globalRect(widget))) << name << " cannot be scrolled to";
        EXPECT_TRUE(area.contains(globalRect(widget))) << name;
    }
    saveArtifact(panel, "tray-panel-nine-devices.png");

    app->openSetupWindow();
    ASSERT_TRUE(waitFor([&] { return app->setupWindow() && app->setupWindow()->isVisible(); }));
    SetupWindow& window = *app->setupWindow();
    QApplication::processEvents();
    EXPECT_TRUE(area.contains(window.frameGeometry()))
        << "setup window " << window.frameGeometry().height() << " high on " << area.height();
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    for (const char* name : {"axStatus", "clientList"}) {
        auto* widget = window.findChild<QWidget*>(name);
        ASSERT_NE(widget, nullptr) << name;
        // The window may still be taking its fitted size; a section taller than the view is
        // scrolled to when its top shows.
        EXPECT_TRUE(waitFor([&] {
            scroll->ensureWidgetVisible(widget);
            QApplication::processEvents();
            const QRect view = globalRect(scroll->viewport());
            const QRect section = globalRect(widget);
            return view.contains(section) ||
                   (section.height() > view.height() && view.contains(section.topLeft()));
        })) << name
            << " cannot be scrolled to";
    }
    saveArtifact(window, "setup-window-fitted.png");
    QList<QLabel*> entries;
    for (auto* entry : window.findChildren<QLabel*>("clientEntry"))
        if (entry->isVisible())
            entries << entry;
    ASSERT_EQ(entries.size(), 9);
    std::sort(entries.begin(), entries.end(), [](QLabel* a, QLabel* b) { return a->y() < b->y(); });
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QStringList lines = wrappedLines(*entries[i]);
        // A line that starts with an age, or with the end of a phrase, was cut from its phrase.
        const QRegularExpression cut("^(\\d+[smh] ago|ago|seen )");
        for (QString line : lines)
            EXPECT_FALSE(cut.match(line.replace(QChar(0x00A0), ' ')).hasMatch())
                << "an age on a line of its own: " << lines.join(" | ").toStdString();
        if (i > 0) {
            EXPECT_GE(entries[i]->y() - (entries[i - 1]->y() + entries[i - 1]->height()),
                      SetupWindow::kClientEntryGap)
                << "entries " << i - 1 << " and " << i << " run together";
        }
    }
    window.close();
    app.reset();
}

// The texts of `root` a person cannot read whole: a label that neither fits its text on one line
// nor wraps it at its height, or that reaches past the left or right edge of `view` (the part of
// the window a person sees, which scrolls only up and down). Labels that shorten their text with
// "…" (and show it whole in a tooltip) are not cut.
QStringList cutTexts(QWidget& root, QWidget& view) {
    QStringList cut;
    const QRect seen(view.mapToGlobal(QPoint(0, 0)), view.size());
    for (auto* label : root.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull() ||
            dynamic_cast<Style::ElidedLabel*>(label))
            continue;
        const int width = label->contentsRect().width();
        bool whole = true;
        if (label->wordWrap()) {
            whole = label->height() >= label->heightForWidth(label->width());
        } else {
            for (const QString& line : label->text().split('\n'))
                whole = whole && label->fontMetrics().horizontalAdvance(line) <= width;
        }
        const QRect at(label->mapToGlobal(QPoint(0, 0)), label->size());
        if (!whole || at.left() < seen.left() || at.right() > seen.right())
            cut << label->objectName() + ": " + label->text();
    }
    return cut;
}

// Where a person pairs, every line is there to read whole at every width the windows take, down
// to 300 px: the PIN's notes and the sentence on what the connection does not hide wrap beside the
// PIN, in the panel and in the setup window, and the setup window's lines wrap at its narrowest.
class PairingNotes : public TrayWidgets {
protected:
    void SetUp() override {
        TrayWidgets::SetUp();
        backend->clients = devices(2);
        backend->screen = false;
        backend->input = false;
        backend->fixedPIN = true;
        backend->currentPIN = "121212";
        NetworkStatus status = lanStatus();
        status.overlay = OverlayKind::tailscale;
        status.health = OverlayHealth::notReady;
        backend->status = status;
    }
    const std::string note = MenuTexts::kUnencryptedNote;
};

TEST_F(PairingNotes, ThePanelSaysBesideThePINWhatTheConnectionDoesNotHide) {
    auto state = refreshedState();
    MenuPanel panel(state);
    showNow(panel);
    EXPECT_EQ(labelText(panel, "unencryptedNote").toStdString(), note);
    auto* pin = panel.findChild<QLabel*>("pin");
    auto* unencrypted = panel.findChild<QLabel*>("unencryptedNote");
    ASSERT_NE(unencrypted, nullptr);
    ASSERT_TRUE(pin->isVisible());
    EXPECT_TRUE(unencrypted->isVisible()) << "beside the PIN";
    EXPECT_TRUE(panel.findChild<QLabel*>("pinWarning")->isVisible());
    EXPECT_EQ(cutTexts(panel, *panel.scrollArea()->viewport()).join(" | ").toStdString(), "");
    saveArtifact(panel, "tray-panel-pairing-notes.png");
}

TEST_F(PairingNotes, TheSetupWindowsLinesWrapFrom300PixelsWide) {
    SetupWindow window(backend, main);
    presentNow(window);
    auto* scroll = window.findChild<QScrollArea*>();
    for (const int width : {460, 380, 330, 300}) {
        SCOPED_TRACE(width);
        window.resize(width, window.height());
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        EXPECT_EQ(window.width(), width);
        EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width()) << "cut at the right";
        EXPECT_EQ(labelText(window, "unencryptedNote").toStdString(), note);
        // The whole page, scrolled out of view or not, within the window's width.
        QWidget& page = *scroll->widget();
        EXPECT_EQ(cutTexts(page, *scroll->viewport()).join(" | ").toStdString(), "");
    }
    saveArtifact(window, "setup-window-300px.png");
    window.close();
}

// Shown, the panel is as tall as what it holds: when devices go it shrinks at once to the height of
// a panel made afresh (no empty area), and grows back when they return; the settings keep their
// distance from the footer throughout.
TEST_F(TrayWidgets, PanelShrinksAndGrowsWithItsContent) {
    // One device: at every scale of the run the panel fits the screen without scrolling.
    backend->clients = devices(1);
    auto state = refreshedState();
    MenuPanel panel(state);
    showNow(panel);
    ASSERT_EQ(panel.scrollArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    const int tall = panel.height();
    const auto settingsToFooter = [&] {
        auto* magnify = panel.findChild<QCheckBox*>("magnify");
        auto* quit = panel.findChild<QPushButton*>("quit");
        return quit->mapTo(&panel, QPoint(0, 0)).y() - magnify->mapTo(&panel, QPoint(0, 0)).y();
    };
    const int gap = settingsToFooter();
    backend->clients.clear();
    backend->paired = 0;
    renderRefreshed(*state, panel);
    QApplication::processEvents();
    MenuPanel fresh(state);
    showNow(fresh);
    EXPECT_LT(panel.height(), tall);
    EXPECT_EQ(panel.height(), fresh.height()) << "an empty area where the rows were";
    EXPECT_EQ(settingsToFooter(), gap) << "the check boxes moved against the footer";

    backend->clients = devices(1);
    backend->paired = 2;
    renderRefreshed(*state, panel);
    QApplication::processEvents();
    EXPECT_EQ(panel.height(), tall);
    EXPECT_EQ(settingsToFooter(), gap);
}

// "Disconnect all devices" is a filled circle with a cross cut out of it, 3:1 from the panel, in
// the middle of the header's height: not a bare cross at the top right corner, where it reads as
// the close button of the window's title bar just above.
TEST_F(TrayWidgets, DisconnectAllLooksLikeWhatItDoes) {
    const QPalette original = QApplication::palette();
    for (const QPalette& palette : {original, breezeDark()}) {
        QApplication::setPalette(palette);
        backend->clients = devices(1);
        auto state = refreshedState();
        MenuPanel panel(state);
        showNow(panel);
        auto* button = panel.findChild<QToolButton*>("disconnectAll");
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        EXPECT_TRUE(button->text().isEmpty() || button->toolButtonStyle() == Qt::ToolButtonIconOnly)
            << "a mark, not a character";
        EXPECT_EQ(button->toolTip(), "Disconnect all devices");
        const int size = MenuPanel::kDisconnectIconSize;
        const QImage mark = button->icon()
                                .pixmap(QSize(size, size), 1.0)
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(mark.size(), QSize(size, size));
        const QColor window = panel.palette().color(QPalette::Window);
        const auto opaque = [&](int x, int y) { return mark.pixelColor(x, y).alpha() == 255; };
        // The circle's body on either side of the cross, the cross's centre cut out, the corners
        // outside the circle empty.
        EXPECT_TRUE(opaque(size / 2, size / 8 + 1) && opaque(size / 8 + 1, size / 2))
            << "no filled circle";
        EXPECT_EQ(mark.pixelColor(size / 2, size / 2).alpha(), 0) << "no cross in it";
        EXPECT_EQ(mark.pixelColor(0, 0).alpha(), 0);
        EXPECT_GE(Style::contrast(mark.pixelColor(size / 2, size / 8 + 1), window),
                  Style::kMinimumLineContrast);
        // Clear of the top edge, where a window's title bar and its close button sit.
        const QRect header = panel.findChild<QLabel*>("title")->parentWidget()->geometry();
        const QRect at = QRect(button->mapTo(&panel, QPoint(0, 0)), button->size());
        EXPECT_GE(at.top() - panel.findChild<QLabel*>("title")->mapTo(&panel, QPoint(0, 0)).y(),
                  (header.height() - at.height()) / 2 - 1)
            << "at the top of the header";
        saveArtifact(panel, palette == original ? "panel-disconnect-light.png"
                                                : "panel-disconnect-dark.png");
    }
    QApplication::setPalette(original);
}

// Long names are shortened with "…" inside their space and shown whole in a tooltip; short ones
// are left alone.
TEST_F(TrayWidgets, LongNamesAreShortenedWithAnEllipsis) {
    backend->name = "konstantins-workstation-in-the-upstairs-office";
    backend->clients = {ClientSummary{"Konstantin's Galaxy Tab S9 Ultra with keyboard cover",
                                      "192.168.100.200", Date::now(), std::nullopt},
                        ClientSummary{"Pixel", "10.0.0.2", Date::now(), std::nullopt}};
    auto state = refreshedState();
    MenuPanel panel(state);
    showNow(panel);
    // (The label classes have no meta-object of their own, so they are found as labels.)
    const auto elided = [&](QLabel* label) { return dynamic_cast<Style::ElidedLabel*>(label); };
    const auto names = panel.findChildren<QLabel*>("clientName");
    ASSERT_EQ(names.size(), 2);
    const struct {
        Style::ElidedLabel* label;
        QString whole;
        bool shortened;
    } rows[] = {
        {elided(panel.findChild<QLabel*>("title")),
         "Zelto · konstantins-workstation-in-the-upstairs-office", true},
        {elided(names[0]), "Konstantin's Galaxy Tab S9 Ultra with keyboard cover", true},
        {elided(names[1]), "Pixel", false},
    };
    for (const auto& row : rows) {
        ASSERT_NE(row.label, nullptr);
        EXPECT_EQ(row.label->text(), row.whole);
        const QString shown = row.label->shownText();
        EXPECT_EQ(shown.endsWith(QString::fromUtf8("…")), row.shortened) << shown.toStdString();
        EXPECT_EQ(row.label->toolTip(), row.shortened ? row.whole : QString());
        EXPECT_LE(row.label->fontMetrics().horizontalAdvance(shown), row.label->width());
        EXPECT_LE(row.label->mapTo(&panel, QPoint(row.label->width(), 0)).x(), panel.width());
        // The whole height of the letters: nothing below the baseline is cut.
        EXPECT_GE(row.label->height(), row.label->fontMetrics().height());
    }
    saveArtifact(panel, "tray-panel-long-names.png");

    backend->status = lanStatus();
    backend->status->magicDNSName =
        "konstantins-workstation-in-the-upstairs-office.tail1234.ts.net";
    SetupWindow window(backend, main);
    presentNow(window);
    auto* address = dynamic_cast<Style::ElidedLabel*>(window.findChild<QLabel*>("mainAddress"));
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text().toStdString(), *backend->status->magicDNSName);
    const QString shown = address->shownText();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("…")) && !shown.endsWith(QString::fromUtf8("…")))
        << "shortened in the middle: " << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("konst") && shown.endsWith(".net")) << shown.toStdString();
    window.close();
}

// While another program holds the port, the PIN and the QR code would lead a phone to that
// program: both give way to the reason. A PIN given at start offers no ↻.
TEST_F(TrayWidgets, NoPINWhileThePortIsAnotherProgramsAndNoRegenerateForAFixedOne) {
    backend->port = false;
    backend->use = PortUse::anotherProgram;
    backend->holderProgram = "python3";
    backend->holderPid = 4242;
    backend->status = lanStatus();
    auto state = refreshedState();
    MenuPanel panel(state);
    showNow(panel);
    EXPECT_FALSE(panel.findChild<QLabel*>("pin")->isVisible());
    EXPECT_FALSE(panel.findChild<QToolButton*>("regeneratePIN")->isVisible());
    EXPECT_TRUE(panel.findChild<QLabel*>("pinUnavailable")->isVisible());
    // The status line says why, the PIN's place what happens and how to look: each once.
    EXPECT_EQ(labelText(panel, "pinUnavailable"),
              QString::fromStdString(MenuTexts::portWaitAdvice(backend->portHolding())));
    EXPECT_TRUE(labelText(panel, "pinUnavailable").startsWith("It is python3 (process 4242)"));
    const auto timesSaid = [](QWidget& root, const QString& text) {
        int count = 0;
        for (auto* label : root.findChildren<QLabel*>())
            if (label->isVisibleTo(&root) && label->text().contains(text))
                ++count;
        return count;
    };
    EXPECT_EQ(timesSaid(panel, "in use by another program"), 1);
    EXPECT_EQ(timesSaid(panel, "takes the port by itself once it is free"), 1);
    SetupWindow window(backend, main);
    presentNow(window);
    EXPECT_FALSE(window.findChild<QLabel*>("qrCode")->isVisible());
    EXPECT_FALSE(window.findChild<QLabel*>("pin")->isVisible());
    EXPECT_EQ(labelText(window, "qrUnavailable"),
              QString::fromStdString(MenuTexts::portWaitText(backend->portHolding())));
    EXPECT_EQ(labelText(window, "pinUnavailable"), MenuTexts::kPairingWaitsForPort);
    EXPECT_TRUE(window.findChild<QLabel*>("qrUnavailable")->isVisible());
    EXPECT_TRUE(window.findChild<QLabel*>("pinUnavailable")->isVisible());
    EXPECT_EQ(timesSaid(window, "Port 47900 is in use by another program"), 1);
    EXPECT_EQ(timesSaid(window, "takes the port by itself once it is free"), 1);
    // The ports row says nothing is served there, and is not drawn as if all were well.
    EXPECT_EQ(labelText(window, "ports"),
              "session 47900 · relay 47901 — not served: 47900 is in use by another program");
    EXPECT_NE(window.findChild<QLabel*>("ports")->palette().color(QPalette::WindowText),
              window.findChild<QLabel*>("lanIPs")->palette().color(QPalette::WindowText));
    saveArtifact(window, "setup-window-port-in-use.png");

    // The port is free again: the PIN and the code come back; a fixed PIN has no ↻.
    backend->port = true;
    backend->fixedPIN = true;
    renderRefreshed(*state, panel);
    window.refresh();
    QApplication::processEvents();
    EXPECT_TRUE(panel.findChild<QLabel*>("pin")->isVisible());
    EXPECT_FALSE(panel.findChild<QLabel*>("pinUnavailable")->isVisible());
    EXPECT_FALSE(panel.findChild<QToolButton*>("regeneratePIN")->isVisible());
    EXPECT_EQ(labelText(window, "ports"), "session 47900 · relay 47901");
    EXPECT_EQ(window.findChild<QLabel*>("ports")->palette().color(QPalette::WindowText),
              window.findChild<QLabel*>("lanIPs")->palette().color(QPalette::WindowText));
    EXPECT_FALSE(window.findChild<QPushButton*>("regenerate")->isVisible());
    EXPECT_TRUE(window.findChild<QLabel*>("qrCode")->isVisible());
    backend->fixedPIN = false;
    renderRefreshed(*state, panel);
    EXPECT_TRUE(panel.findChild<QToolButton*>("regeneratePIN")->isVisible());
    window.close();
}

// "Install Tailscale" on a desktop without xdg-open says so, with the page to open by hand.
TEST_F(TrayWidgets, InstallPageWithoutAnOpenerSaysSo) {
    backend->status = lanStatus();
    backend->opens = false;
    SetupWindow window(backend, main);
    presentNow(window);
    EXPECT_FALSE(window.findChild<QLabel*>("actionFailure")->isVisible());
    window.findChild<QPushButton*>("overlayAction")->click();
    EXPECT_EQ(backend->calls.back(), "open:https://tailscale.com/download/linux");
    EXPECT_TRUE(window.findChild<QLabel*>("actionFailure")->isVisible());
    EXPECT_EQ(labelText(window, "actionFailure"),
              "Could not open the page (xdg-open could not be started). Open "
              "https://tailscale.com/download/linux in a web browser.");
    backend->opens = true;
    window.findChild<QPushButton*>("overlayAction")->click();
    EXPECT_FALSE(window.findChild<QLabel*>("actionFailure")->isVisible());
    window.close();
}

// The colour most of `image` within `area` is painted in: what a text or line there is seen on.
QColor dominant(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (const auto& [color, count] : counts)
        if (count > most) {
            best = color;
            most = count;
        }
    return QColor::fromRgb(best);
}

// Every text's colour against the colour actually painted behind it (read back from a picture of
// the window), every divider and the panel's border against the panel, and the icon against the
// palette's window colour: in the light palette, the host's own dark one (what a desktop that
// prefers dark gets) and a desktop theme's dark one.
TEST_F(TrayWidgets, ContrastOfWhatIsPaintedInLightAndDarkPalettes) {
    backend->clients = devices(2);
    backend->screen = false;
    backend->input = false;
    backend->status = lanStatus();
    backend->console = "bob";
    QDir().mkpath("artifacts");
    const QPalette original = QApplication::palette();
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {
        {"light", original}, {"dark", Appearance::darkPalette()}, {"theme-dark", breezeDark()}};
    for (const auto& entry : palettes) {
        const char* name = entry.name;
        const QPalette& palette = entry.palette;
        SCOPED_TRACE(name);
        QApplication::setPalette(palette);
        auto state = refreshedState();
        MenuPanel panel(state);
        panel.show();
        SetupWindow window(backend, main);
        presentNow(window);
        const auto check = [&](QWidget& root, const QString& picture) {
            const QImage image = root.grab().toImage();
            const qreal ratio = image.devicePixelRatio();
            const auto area = [&](QWidget* widget) {
                const QRect r(widget->mapTo(&root, QPoint(0, 0)), widget->size());
                return QRect((r.topLeft() * ratio), (r.size() * ratio));
            };
            image.save("artifacts/" + scalePrefix() + picture + "-" + name + ".png");
            for (auto* label : root.findChildren<QLabel*>()) {
                if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull())
                    continue;
                const QColor text = label->palette().color(label->foregroundRole());
                const QColor behind = dominant(image, area(label));
                EXPECT_GE(Style::contrast(text, behind), Style::kMinimumTextContrast)
                    << picture.toStdString() << ": \"" << label->text().toStdString() << "\" "
                    << text.name().toStdString() << " on " << behind.name().toStdString();
            }
            for (auto* button : root.findChildren<QAbstractButton*>()) {
                if (!button->isVisible() || button->text().isEmpty())
                    continue;
                const QColor text = button->palette().color(QPalette::ButtonText);
                // The face inside the bevel, where the text is.
                const QRect face =
                    area(button).adjusted(4 * ratio, 4 * ratio, -4 * ratio, -4 * ratio);
                const QColor behind = dominant(image, face);
                EXPECT_GE(Style::contrast(text, behind), Style::kMinimumTextContrast)
                    << picture.toStdString() << ": button \"" << button->text().toStdString()
                    << "\" " << text.name().toStdString() << " on " << behind.name().toStdString();
            }
            return image;
        };
        const QImage shot = check(panel, "contrast-panel");
        // "Revoke all" is still red where it is painted (a colour set on a widget that is moved
        // to another parent afterwards is lost), and the client rows' details still secondary.
        const QColor revoke =
            panel.findChild<QPushButton*>("revokeAll")->palette().color(QPalette::ButtonText);
        EXPECT_GT(revoke.red(), std::max(revoke.green(), revoke.blue()) + 60)
            << revoke.name().toStdString();
        auto* detail = panel.findChild<QLabel*>("clientDetail");
        EXPECT_EQ(detail->palette().color(QPalette::WindowText),
                  Style::secondaryText(panel.palette()));
        // The whole page of the setup window, the part scrolled out of view too.
        check(*window.findChild<QScrollArea*>()->widget(), "contrast-setup");
        const QColor window_ = palette.color(QPalette::Window);
        const auto lines = panel.findChildren<QWidget*>("divider");
        EXPECT_EQ(lines.size(), 3);
        for (auto* line : lines) {
            const QRect r(line->mapTo(&panel, QPoint(0, 0)) * shot.devicePixelRatio(), QSize(1, 1));
            const QColor painted = shot.pixelColor(r.topLeft() + QPoint(line->width() / 2, 0) *
                                                                     shot.devicePixelRatio());
            EXPECT_GE(Style::contrast(painted, window_), Style::kMinimumLineContrast)
                << "divider " << painted.name().toStdString();
        }
        // The boxes of the check boxes: their strongest pixel against the panel.
        for (auto* box : panel.findChildren<QCheckBox*>()) {
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect indicator =
                box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            const QPoint at = box->mapTo(&panel, indicator.topLeft()) * shot.devicePixelRatio();
            double strongest = 1;
            for (int y = 0; y < indicator.height() * shot.devicePixelRatio(); ++y)
                for (int x = 0; x < indicator.width() * shot.devicePixelRatio(); ++x)
                    strongest = std::max(
                        strongest, Style::contrast(shot.pixelColor(at + QPoint(x, y)), window_));
            EXPECT_GE(strongest, Style::kMinimumLineContrast)
                << "check box " << box->text().toStdString();
        }
        const QColor border = shot.pixelColor(0, shot.height() / 2);
        EXPECT_GE(Style::contrast(border, window_), Style::kMinimumLineContrast)
            << "border " << border.name().toStdString();
        // The icon's strongest pixel against the tray, taken to follow the palette's window.
        const QImage icon = Style::appIcon().pixmap(22, 22).toImage();
        double best = 1;
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x)
                if (icon.pixelColor(x, y).alpha() == 255)
                    best = std::max(best, Style::contrast(icon.pixelColor(x, y), window_));
        EXPECT_GE(best, Style::kMinimumLineContrast) << "icon";
        window.close();
        panel.close();
    }
    QApplication::setPalette(original);
}

// The box of the pixels `image` paints (alpha above 0).
QRect paintedBox(const QImage& image) {
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > 0) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// The tray icon on a light and a dark tray, whatever the application's own palette: drawn for the
// very size a tray gives it (a picture scaled from another size blurs into shades too faint), it
// fills its square to every edge, every pixel it paints at all (an antialiased edge would be a
// shade too faint) stands out 3:1 from the tray it is painted on, and those pixels are a fair
// share of the icon, at every size a tray asks for and at twice those on a screen of scale 2.
TEST_F(TrayWidgets, TrayIconStandsOutOnLightAndDarkTrays) {
    const QPalette original = QApplication::palette();
    for (const QPalette& palette : {original, breezeDark()}) {
        QApplication::setPalette(palette);
        const QIcon icon = Style::appIcon();
        for (const QColor tray :
             {QColor(0xef, 0xef, 0xef), QColor(0x2f, 0x2f, 0x2f), QColor(0xdc, 0xda, 0xd5)}) {
            for (const int size : {16, 20, 22, 24, 32, 48}) {
                for (const qreal ratio : {1.0, 2.0}) {
                    SCOPED_TRACE(tray.name().toStdString() + " at " + std::to_string(size) +
                                 " px × " + std::to_string(ratio) + ", application window " +
                                 palette.color(QPalette::Window).name().toStdString());
                    QImage drawn = icon.pixmap(QSize(size, size), ratio)
                                       .toImage()
                                       .convertToFormat(QImage::Format_ARGB32);
                    // Pixel for pixel onto the tray's picture.
                    drawn.setDevicePixelRatio(1.0);
                    const int pixels = static_cast<int>(size * ratio);
                    ASSERT_EQ(drawn.size(), QSize(pixels, pixels)) << "drawn for that size";
                    QImage onTray(drawn.size(), QImage::Format_ARGB32);
                    onTray.fill(tray);
                    QPainter(&onTray).drawImage(0, 0, drawn);
                    int painted = 0;
                    int standingOut = 0;
                    double weakest = 21;
                    for (int y = 0; y < drawn.height(); ++y)
                        for (int x = 0; x < drawn.width(); ++x)
                            if (drawn.pixelColor(x, y).alpha() > 0) {
                                ++painted;
                                const double c = Style::contrast(onTray.pixelColor(x, y), tray);
                                standingOut += c >= Style::kMinimumLineContrast;
                                weakest = std::min(weakest, c);
                            }
                    EXPECT_GE(painted, pixels * pixels / 10) << "too little of the icon is painted";
                    EXPECT_EQ(standingOut, painted) << "painted pixels fainter than 3:1";
                    EXPECT_GE(weakest, Style::kMinimumLineContrast);
                    EXPECT_EQ(paintedBox(drawn), QRect(0, 0, pixels, pixels))
                        << "the drawing does not fill its square";
                    if (ratio == 1.0 && palette == original)
                        std::printf("tray icon %d px on %s: %d painted pixels, %d at 3:1, weakest "
                                    "%.2f:1, painted box %d×%d\n",
                                    size, tray.name().toStdString().c_str(), painted, standingOut,
                                    weakest, paintedBox(drawn).width(), paintedBox(drawn).height());
                    if (ratio == 1.0 && palette == original && size != 20 && size != 24)
                        onTray.scaled(size * 4, size * 4)
                            .save("artifacts/" + scalePrefix() + "tray-icon-" +
                                  QString::number(size) + "-" + tray.name().mid(1) + ".png");
                }
            }
        }
    }
    QApplication::setPalette(original);
}

// A tray paints the icon into the whole slot it gives it (Qt's X11 tray icon paints into its
// window, which trayer makes 22 px wide and its panel's height less 2 tall). In any slot, square
// or not, the icon is the drawing made for the largest square that fits, at that very size,
// centred: never stretched to the slot's shape.
TEST_F(TrayWidgets, TrayIconKeepsItsProportionsInAnySlot) {
    const QIcon icon = Style::appIcon();
    std::vector<QSize> slotSizes;
    for (const int height : {16, 20, 22, 24, 32, 48}) {
        slotSizes.emplace_back(height, height);      // a square slot of a tray that high
        slotSizes.emplace_back(22, height - 2);      // trayer's slot in a panel that high
        slotSizes.emplace_back(height + 10, height); // a wide slot
    }
    for (const qreal ratio : {1.0, 2.0}) {
        for (const QSize slot : slotSizes) {
            SCOPED_TRACE(std::to_string(slot.width()) + "×" + std::to_string(slot.height()) +
                         " slot × " + std::to_string(ratio));
            QImage painted(slot * ratio, QImage::Format_ARGB32);
            painted.fill(Qt::transparent);
            painted.setDevicePixelRatio(ratio);
            {
                QPainter p(&painted);
                icon.paint(&p, QRect(QPoint(0, 0), slot));
            }
            const int side = std::min(slot.width(), slot.height());
            QImage square = icon.pixmap(QSize(side, side), ratio).toImage();
            const QRect expected = paintedBox(square);
            const QRect drawn = paintedBox(painted);
            ASSERT_FALSE(drawn.isNull()) << "nothing painted";
            EXPECT_EQ(drawn.width(), expected.width()) << "not the square drawing at its size";
            EXPECT_EQ(drawn.height(), expected.height()) << "not the square drawing at its size";
            EXPECT_EQ(drawn.size(), QSize(side, side) * ratio) << "the slot's square not filled";
            // Centred: the square's place in the slot is half the spare room, in whole pixels.
            const QPoint corner((painted.width() - square.width()) / 2,
                                (painted.height() - square.height()) / 2);
            EXPECT_LE(std::abs(drawn.left() - (corner.x() + expected.left())), 1);
            EXPECT_LE(std::abs(drawn.top() - (corner.y() + expected.top())), 1);
            if (ratio == 1.0 && slot.width() == 22 && slot.height() != 22)
                std::printf("tray icon in trayer's %d×%d slot: drawn %d×%d px\n", slot.width(),
                            slot.height(), drawn.width(), drawn.height());
        }
    }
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

    // The application starts before the tray does: the panel is a window until the tray comes,
    // and the icon takes over from the window then.
    EXPECT_FALSE(Style::compositing()) << "a bare X server: no compositing manager";
    int stops = 0;
    TrayApplication::Hooks hooks;
    hooks.stopHost = [&stops] { ++stops; };
    auto app = std::make_shared<TrayApplication>(backend, std::make_shared<QtMainExecutor>(),
                                                 std::move(hooks));
    app->install();
    ASSERT_FALSE(app->usesTray());
    ASSERT_TRUE(waitFor([&] { return app->panel() && app->panel()->isVisible(); }));
    EXPECT_FALSE(app->panel()->roundedCorners()) << "a window has square corners";

    QProcess tray;
    tray.start(trayer, {"--edge", "top", "--align", "right", "--SetDockType", "true",
                        "--transparent", "false"});
    ASSERT_TRUE(tray.waitForStarted());
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    ASSERT_TRUE(waitFor([&] { return app->usesTray(); }, 10000)) << "the late tray got no icon";
    EXPECT_TRUE(waitFor([&] { return !app->panel() || !app->panel()->isVisible(); }))
        << "the window that stood in for the tray stayed open";
    // The icon has its place once the tray, aligned right, has embedded it.
    const int screenMiddle = QGuiApplication::primaryScreen()->geometry().center().x();
    ASSERT_TRUE(waitFor([&] {
        const QRect icon = app->trayIcon()->geometry();
        return icon.isValid() && !icon.isEmpty() && icon.center().x() > screenMiddle;
    }));
    // xdotool counts device pixels; Qt's geometry is in its scaled points.
    const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    const QPoint center = app->trayIcon()->geometry().center() * ratio;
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

    // No compositor runs, so the popup is opaque with square corners: its corner pixels on the
    // screen are its border, not the black of missing transparency.
    EXPECT_FALSE(app->panel()->roundedCorners());
    ASSERT_TRUE(waitFor([&] {
        const QImage shot = QGuiApplication::primaryScreen()
                                ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                                .toImage();
        return !shot.isNull() && Style::contrast(shot.pixelColor(shot.width() / 2, 0),
                                                 app->panel()->borderColor()) < 1.1;
    })) << "the panel never showed on the screen";
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                            .toImage();
    shot.save("artifacts/" + scalePrefix() + "tray-panel-screen.png");
    const QColor border = app->panel()->borderColor();
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(shot.width() - 1, 0), QPoint(0, shot.height() - 1),
          QPoint(shot.width() - 1, shot.height() - 1)}) {
        const QColor painted = shot.pixelColor(corner);
        EXPECT_LT(Style::contrast(painted, border), 1.1)
            << "corner " << corner.x() << "," << corner.y() << " is "
            << painted.name().toStdString() << ", the border " << border.name().toStdString();
    }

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
