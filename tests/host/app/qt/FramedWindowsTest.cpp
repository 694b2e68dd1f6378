// The windows as a window manager frames them (openbox on the test's own X server, at the scale
// and screen size of the run), and the panel's status marks, scroll bar and height as a person
// meets them: shapes per status, contrast read from what is painted, sizes from the widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWindow>
#include <cstdlib>
#include <map>

#include "host/app/qt/MenuPanel.h"
#include "host/app/qt/QtMainExecutor.h"
#include "host/app/qt/SetupWindow.h"
#include "host/app/qt/Style.h"
#include "host/app/qt/TrayApplication.h"
#include "tests/host/app/qt/QtWidgetsFixture.h"
#include "tests/support/FakeMenuBackend.h"

namespace zelto {
namespace {

using namespace qtfixture;

// The X window whose property `name` of the root window names, from xprop; 0 without one.
unsigned long rootWindowProperty(const char* name) {
    QProcess xprop;
    xprop.start("xprop", {"-root", name});
    if (!xprop.waitForFinished(10000))
        return 0;
    // "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x400007"
    const QString out = QString::fromLocal8Bit(xprop.readAllStandardOutput());
    const auto at = out.indexOf("# 0x");
    return at < 0 ? 0 : out.mid(at + 2).trimmed().section(',', 0, 0).toULong(nullptr, 16);
}

// A window that counts the mouse presses it receives.
class PressCounter final : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        QWidget::mousePressEvent(event);
    }
};

// Openbox on the test's X server for one test, stopped again after it.
class OpenboxDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        if (QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "needs an X server";
        if (QStandardPaths::findExecutable("openbox").isEmpty() ||
            QStandardPaths::findExecutable("xprop").isEmpty())
            GTEST_SKIP() << "needs openbox and xprop";
        if (QSystemTrayIcon::isSystemTrayAvailable())
            GTEST_SKIP() << "runs where no tray is";
        // Openbox runs its --startup command once it manages windows; its check window appears
        // on the root window before that.
        // A name of this process's own: the other scales' test programs run beside this one in
        // the same folder, and one's openbox must not announce another's.
        ready_ = QDir::temp().absoluteFilePath(
            QString("zelto-openbox-ready-%1").arg(QCoreApplication::applicationPid()));
        QFile::remove(ready_);
        openbox_.start("openbox", {"--sm-disable", "--startup", "touch " + ready_});
        ASSERT_TRUE(openbox_.waitForStarted());
        ASSERT_TRUE(waitFor([this] { return QFile::exists(ready_); })) << "openbox did not start";
    }
    void TearDown() override {
        if (openbox_.state() == QProcess::NotRunning)
            return;
        openbox_.terminate();
        openbox_.waitForFinished(10000);
        QFile::remove(ready_);
    }
    // Whether the window manager has framed `window` (told Qt the frame it added).
    static bool framed(QWidget& window) {
        return window.isVisible() && Style::outerGeometry(&window).height() > window.height();
    }

    std::shared_ptr<test::RecordingBackend> backend = std::make_shared<test::RecordingBackend>();
    QProcess openbox_;
    QString ready_;
};

// The setup window, title bar and frame included, inside the screen's available area once
// openbox has framed it: at scale 1.5 on 1366 × 768 and at 2 on 1920 × 1080 its content is
// taller than the screen, so it only fits by counting the frame that arrives after show().
TEST_F(OpenboxDesktop, SetupWindowFrameStaysInsideTheScreen) {
    backend->clients = devices(3);
    SetupWindow window(backend, std::make_shared<test::QueuedMain>());
    window.present();
    ASSERT_TRUE(waitFor([&] { return framed(window); })) << "openbox never framed the window";
    const QRect area = window.screen()->availableGeometry();
    EXPECT_TRUE(waitFor([&] { return area.contains(Style::outerGeometry(&window)); }))
        << "frame " << Style::outerGeometry(&window).y() << "+"
        << Style::outerGeometry(&window).height() << " on an area " << area.y() << "+"
        << area.height() << ", window " << window.height();
    QDir().mkpath("artifacts");
    QGuiApplication::primaryScreen()->grabWindow(0).save("artifacts/" + scalePrefix() +
                                                         "setup-window-openbox.png");
    window.close();
}

// Opened at start without a tray (at login), the panel takes no keyboard focus from the window
// being worked in, and keeps out of the screen's top left, where a client's first clicks land.
TEST_F(OpenboxDesktop, PanelOpenedAtStartTakesNoFocusAndKeepsOutOfTheWay) {
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    // A window someone works in, clicked as a person clicks: the window manager weighs a new
    // window's claim to the focus against the time of that click.
    PressCounter work;
    work.setWindowTitle("work");
    work.resize(400, 300);
    work.show();
    ASSERT_TRUE(waitFor([&] { return framed(work) && work.windowHandle()->isExposed(); }));
    const QPoint middle =
        work.mapToGlobal(QPoint(work.width() / 2, work.height() / 2)) * work.devicePixelRatio();
    ASSERT_TRUE(waitFor([&] {
        if (work.presses == 0)
            QProcess::execute("xdotool", {"mousemove", QString::number(middle.x()),
                                          QString::number(middle.y()), "click", "1"});
        return work.presses > 0 && rootWindowProperty("_NET_ACTIVE_WINDOW") == work.winId();
    })) << "the work window never had the focus";

    auto app = std::make_shared<TrayApplication>(backend, std::make_shared<QtMainExecutor>(),
                                                 TrayApplication::Hooks{});
    app->install();
    ASSERT_FALSE(app->usesTray());
    ASSERT_TRUE(waitFor([&] { return app->panel() && framed(*app->panel()); }))
        << "openbox never framed the panel";
    MenuPanel& panel = *app->panel();
    // Mapped and painted: openbox gives a window the focus when it maps it, or not at all.
    ASSERT_TRUE(waitFor([&] { return panel.windowHandle()->isExposed(); }));
    EXPECT_EQ(rootWindowProperty("_NET_ACTIVE_WINDOW"), work.winId());
    EXPECT_FALSE(panel.isActiveWindow());
    const QRect area = panel.screen()->availableGeometry();
    EXPECT_GE(Style::outerGeometry(&panel).left(), area.center().x()) << "over the left half";
    EXPECT_TRUE(area.contains(Style::outerGeometry(&panel)));

    // Asked for (a second start), it comes forward with the focus.
    app->bringForward();
    EXPECT_TRUE(waitFor([&] { return rootWindowProperty("_NET_ACTIVE_WINDOW") == panel.winId(); }))
        << "the panel asked for did not get the focus";
    app.reset();
}

class PanelMarks : public MenuStateTest {};

// Each status has a shape of its own (a person who does not tell green from orange still tells
// the states apart), in a colour 3:1 from the light or dark row it is painted on.
TEST_F(PanelMarks, EachStatusHasItsOwnShapeAndStandsOutFromItsRow) {
    const StatusColor statuses[] = {StatusColor::green, StatusColor::orange, StatusColor::red,
                                    StatusColor::gray, StatusColor::waiting};
    const QColor rows[] = {Style::tint(QColor(0xef, 0xef, 0xef), Qt::black, 0.06),
                           Style::tint(breezeDark().color(QPalette::Window),
                                       breezeDark().color(QPalette::WindowText), 0.06)};
    for (const QColor& row : rows) {
        std::map<int, QImage> shapes;
        for (const StatusColor status : statuses) {
            SCOPED_TRACE(Style::color(status).name().toStdString() + " on " +
                         row.name().toStdString());
            Style::Dot dot(status, 14);
            dot.setBackdrop(row);
            QImage painted(dot.size(), QImage::Format_ARGB32);
            painted.fill(row);
            dot.render(&painted, QPoint(), QRegion(), QWidget::DrawChildren);
            // The mark's strongest pixel, and its outline (alpha from what differs from the row).
            double strongest = 1;
            QImage mask(dot.size(), QImage::Format_Mono);
            mask.fill(0);
            for (int y = 0; y < painted.height(); ++y)
                for (int x = 0; x < painted.width(); ++x) {
                    const double c = Style::contrast(painted.pixelColor(x, y), row);
                    strongest = std::max(strongest, c);
                    mask.setPixel(x, y, c > 2 ? 1 : 0);
                }
            EXPECT_GE(strongest, Style::kMinimumLineContrast);
            EXPECT_GE(Style::contrast(dot.markColor(), row), Style::kMinimumLineContrast);
            for (const auto& [other, shape] : shapes)
                EXPECT_NE(shape, mask) << "the same shape as status " << other;
            shapes[static_cast<int>(status)] = mask;
        }
    }
}

// "Revoke all" in red, readable on every shade of the face the style paints behind it (a
// gradient in some styles), in a light and a dark palette.
TEST_F(PanelMarks, RevokeAllIsReadableOnEveryShadeOfItsFace) {
    backend->clients = devices(1);
    const QPalette original = QApplication::palette();
    for (const QPalette& palette : {original, breezeDark()}) {
        SCOPED_TRACE(palette.color(QPalette::Window).name().toStdString());
        QApplication::setPalette(palette);
        MenuPanel panel(refreshedState());
        auto* revoke = panel.findChild<QPushButton*>("revokeAll");
        ASSERT_NE(revoke, nullptr);
        const QColor text = revoke->palette().color(QPalette::ButtonText);
        // An empty button of the same font and palette: its face without the text on it.
        QPushButton empty;
        empty.setPalette(revoke->palette());
        empty.setFont(revoke->font());
        empty.resize(revoke->sizeHint());
        const QImage face = empty.grab().toImage();
        const int inset = static_cast<int>(4 * face.devicePixelRatio());
        double weakest = 21;
        for (int y = inset; y < face.height() - inset; ++y)
            for (int x = inset; x < face.width() - inset; ++x)
                weakest = std::min(weakest, Style::contrast(text, face.pixelColor(x, y)));
        EXPECT_GE(weakest, Style::kMinimumTextContrast) << text.name().toStdString();
    }
    QApplication::setPalette(original);
}

// With the scroll bar shown (a short screen, many devices), no status mark touches it.
TEST_F(PanelMarks, MarksKeepClearOfTheScrollBar) {
    backend->clients = devices(6);
    auto state = refreshedState();
    MenuPanel panel(state);
    panel.setMaximumPanelHeight(320);
    panel.show();
    QApplication::processEvents();
    QScrollBar* bar = panel.scrollArea()->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    const int barLeft = bar->mapToGlobal(QPoint(0, 0)).x();
    // Dot has no meta-object of its own: findChildren would return every widget.
    int seen = 0;
    for (auto* widget : panel.findChildren<QWidget*>()) {
        auto* mark = dynamic_cast<Style::Dot*>(widget);
        if (!mark || !mark->isVisible())
            continue;
        ++seen;
        const int right = mark->mapToGlobal(QPoint(mark->width(), 0)).x();
        EXPECT_GE(barLeft - right, MenuPanel::kScrollBarGap) << mark->objectName().toStdString();
    }
    EXPECT_GE(seen, 7) << "the status mark and one per device row";
    saveArtifact(panel, "panel-scroll-bar.png");
}

// Framed by the window manager, the panel window shrinks as soon as devices go, its frame with
// it, and grows back when they return.
TEST_F(OpenboxDesktop, PanelWindowFollowsItsContent) {
    auto app = std::make_shared<TrayApplication>(backend, std::make_shared<QtMainExecutor>(),
                                                 TrayApplication::Hooks{});
    app->install();
    ASSERT_TRUE(waitFor([&] { return app->panel() && framed(*app->panel()); }));
    MenuPanel& panel = *app->panel();
    // The frame's height once the window manager has the panel's own.
    const auto outer = [&] { return Style::outerGeometry(&panel).height(); };
    const auto settled = [&] { return outer() - panel.height() > 0 ? outer() : 0; };
    ASSERT_TRUE(waitFor([&] { return settled() > 0; }));
    const int empty = settled();
    backend->clients = devices(4);
    app->state().refresh();
    ASSERT_TRUE(waitFor([&] { return settled() > empty; }))
        << "still " << outer() << " high with four devices";
    const int tall = settled();
    backend->clients.clear();
    app->state().refresh();
    // Within a pixel: at a fractional scale the frame is rounded anew.
    EXPECT_TRUE(waitFor([&] { return settled() > 0 && std::abs(settled() - empty) <= 1; }))
        << outer() << " high with no device again, " << empty << " before, " << tall
        << " with four";
    app.reset();
}

// A window wider than the cards (a tiling window manager gives it the whole screen) keeps them at
// their width, in the middle: "Copy" next to the address it copies.
TEST(SetupWindowWide, CardsKeepTheirWidthInAWideWindow) {
    application();
    auto backend = std::make_shared<test::RecordingBackend>();
    SetupWindow window(backend, std::make_shared<test::QueuedMain>());
    window.resize(1800, 600);
    window.show();
    QApplication::processEvents();
    window.resize(1800, 600);
    QApplication::processEvents();
    auto* document = window.findChild<QScrollArea*>()->widget();
    EXPECT_LE(document->width(), SetupWindow::kMaxContentWidth);
    const QRect inWindow(document->mapTo(&window, QPoint(0, 0)), document->size());
    EXPECT_NEAR(inWindow.center().x(), window.width() / 2, 20) << "not in the middle";
    auto* copy = window.findChild<QPushButton*>("copyAddress");
    auto* address = window.findChild<QLabel*>("mainAddress");
    EXPECT_LT(copy->mapTo(&window, QPoint(0, 0)).x() - address->mapTo(&window, QPoint(0, 0)).x(),
              SetupWindow::kMaxContentWidth);
    window.close();
}

} // namespace
} // namespace zelto
