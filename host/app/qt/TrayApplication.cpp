#include "host/app/qt/TrayApplication.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <atomic>
#include <cstdlib>

#include "host/app/qt/StartupNotification.h"
#include "host/app/qt/Style.h"
#include "host/base/Log.h"

namespace zelto {

namespace {

// Closes the popup's owner state when Qt hides the popup after an outside click, and tells when
// the panel became the active window and when a person pressed a button or key in it (watching
// the panel's window, which sees every press before the widget under it does).
class PanelWatcher final : public QObject {
public:
    PanelWatcher(std::function<void()> onHide, std::function<void()> onActivate,
                 std::function<void()> onPress)
        : onHide_(std::move(onHide)), onActivate_(std::move(onActivate)),
          onPress_(std::move(onPress)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Hide:
            if (onHide_)
                onHide_();
            break;
        case QEvent::WindowActivate:
            if (onActivate_)
                onActivate_();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
        case QEvent::KeyPress:
            if (onPress_)
                onPress_();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onHide_;
    std::function<void()> onActivate_;
    std::function<void()> onPress_;
};

PanelRect toRect(const QRect& r) {
    return {static_cast<double>(r.x()), static_cast<double>(r.y()), static_cast<double>(r.width()),
            static_cast<double>(r.height())};
}

} // namespace

TrayApplication::TrayApplication(std::shared_ptr<MenuBackend> backend,
                                 std::shared_ptr<MainExecutor> main, Hooks hooks)
    : backend_(std::move(backend)), main_(std::move(main)), hooks_(std::move(hooks)) {
    polling_.setInterval(1000);
    QObject::connect(&polling_, &QTimer::timeout, [this] { state_->refresh(); });
}

TrayApplication::~TrayApplication() {
    polling_.stop();
    delete panel_;
}

void TrayApplication::install() {
    std::weak_ptr<TrayApplication> weak = weak_from_this();
    state_ = std::make_shared<HostMenuState>(backend_, main_, stateHooks());
    if (hooks_.watchChanges) {
        // A burst of changes (a thousand devices connecting) becomes one refresh, and none while
        // the panel is closed: it reads everything anew when it opens. Queued refreshes, each
        // with a list of every client, were what an idle client cost the tray.
        auto pending = std::make_shared<std::atomic<bool>>(false);
        hooks_.watchChanges([weak, main = main_, pending] {
            if (pending->exchange(true))
                return;
            main->post([weak, pending] {
                pending->store(false);
                auto self = weak.lock();
                if (self && self->panelShown())
                    self->state_->refresh();
            });
        });
    }
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [weak] {
        if (auto self = weak.lock())
            self->stopHostOnce();
    });
    state_->refresh();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        installTrayIcon();
        return;
    }
    // No tray yet: the panel is a window, and a tray that starts later still gets the icon. Opened
    // at start (at login, while someone may already be working) it takes no focus on X11 and keeps
    // to the top right, away from where work and a client's first clicks land; on Wayland the
    // compositor shows it as it shows any new window, and it gives the focus back to a window a
    // client had brought forward before it came.
    openPanel(Opening::quietly);
    trayWatch_.setInterval(kTrayWatchInterval);
    QObject::connect(&trayWatch_, &QTimer::timeout, [weak] {
        auto self = weak.lock();
        if (self && QSystemTrayIcon::isSystemTrayAvailable()) {
            self->trayWatch_.stop();
            // The window stood in for the missing tray: the icon takes over, as it would have
            // at start.
            self->closePanel();
            self->installTrayIcon();
        }
    });
    trayWatch_.start();
}

void TrayApplication::installTrayIcon() {
    std::weak_ptr<TrayApplication> weak = weak_from_this();
    usesTray_ = true;
    tray_ = std::make_unique<QSystemTrayIcon>(Style::appIcon());
    tray_->setToolTip("Zelto Host");
    QObject::connect(
        tray_.get(), &QSystemTrayIcon::activated, [weak](QSystemTrayIcon::ActivationReason reason) {
            auto self = weak.lock();
            if (self &&
                (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick))
                self->togglePanel();
        });
    // For trays that deliver no click, the same actions from the icon's menu.
    menu_ = std::make_unique<QMenu>();
    menu_->addAction("Show Zelto Host", [weak] {
        if (auto self = weak.lock())
            self->openPanel();
    });
    menu_->addAction("Setup && Connectivity…", [weak] {
        if (auto self = weak.lock())
            self->openSetupWindow();
    });
    menu_->addSeparator();
    menu_->addAction("Quit", [weak] {
        if (auto self = weak.lock())
            self->quit();
    });
    tray_->setContextMenu(menu_.get());
    tray_->show();
    Log::app.trace("tray icon shown");
    // A panel made as a window before the tray came is made again as a popup when next opened.
    if (panel_ && !panel_->isVisible()) {
        delete panel_;
        panel_ = nullptr;
    }
}

void TrayApplication::bringForward(const std::string& token) {
    // A Wayland client can neither unminimize nor raise a window of its own, and the compositor
    // may have minimized or covered it: there the window is shown again as a new one, and with
    // the second start's token (the person's own action, through their launcher or terminal) the
    // compositor may also give it the front. Qt hands the token on with its next activation, then
    // clears it.
    const bool wayland = onWayland();
    if (wayland && !token.empty())
        ::setenv("XDG_ACTIVATION_TOKEN", token.c_str(), 1);
    if (setup_ && setup_->isVisible()) {
        if (wayland)
            setup_->hide();
        setup_->present();
    } else {
        if (wayland && panelShown())
            panel_->hide();
        openPanel();
        if (panel_)
            panel_->activateWindow();
    }
    // Used or not, it is spent: children must not inherit it.
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    // On X11 the window manager brings the window forward; the launcher's busy pointer, which
    // waits for the program it started, is told that start is over.
    if (!wayland && !token.empty())
        StartupNotification::complete(token);
}

bool TrayApplication::onWayland() {
    return QGuiApplication::platformName().startsWith("wayland");
}

void TrayApplication::togglePanel() {
    if (panel_ && panel_->isVisible()) {
        closePanel();
        return;
    }
    if (usesTray_ && QDateTime::currentMSecsSinceEpoch() - autoClosedAt_ < 300)
        return;
    openPanel();
}

void TrayApplication::openPanel(Opening opening) {
    state_->refresh();
    polling_.start();
    // Rounded, see-through corners only where a compositor shows them as drawn; a compositor
    // that started or stopped since the panel was made makes it anew.
    // A Wayland client cannot place a window of its own next to the icon, nor grab the pointer
    // for a popup without a parent: there the panel is a window, tray or not.
    const bool popup = usesTray_ && !onWayland();
    const bool rounded = popup && Style::compositing();
    if (panel_ && !panel_->isVisible() &&
        (panelIsPopup_ != popup || panel_->roundedCorners() != rounded)) {
        delete panel_;
        panel_ = nullptr;
    }
    if (!panel_) {
        panel_ = new MenuPanel(state_);
        panelIsPopup_ = popup;
        panel_->setRoundedCorners(rounded);
        if (popup) {
            // A popup closes itself on a click anywhere outside it, as a menu does.
            panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
            if (rounded)
                panel_->setAttribute(Qt::WA_TranslucentBackground);
        } else {
            // Closing the window only hides it; the host runs on and a second start shows it.
            panel_->setWindowFlags(Qt::Window);
        }
        const bool popup = panelIsPopup_;
        auto* watcher = new PanelWatcher(
            [this, popup] {
                polling_.stop();
                state_->statusSeen();
                if (popup)
                    autoClosedAt_ = QDateTime::currentMSecsSinceEpoch();
            },
            [this] { panelActivated(); }, [this] { startPanelPressed_ = true; });
        watcher->setObjectName("panelWatcher");
        watcher->setParent(panel_);
        panel_->installEventFilter(watcher);
    }
    panel_->render();
    positionPanel();
    const bool quietly = opening == Opening::quietly && !panelIsPopup_;
    if (quietly && onWayland() && !panel_->isVisible()) {
        awaitingStartActivation_ = true;
        startPanelPressed_ = false;
    }
    panel_->setAttribute(Qt::WA_ShowWithoutActivating, quietly);
    if (quietly && !panel_->isVisible())
        if (QScreen* on = QGuiApplication::primaryScreen()) {
            const QRect area = on->availableGeometry();
            panel_->move(std::max(area.left(),
                                  area.right() + 1 - panel_->width() - kWindowFrameAllowance / 4),
                         area.top());
        }
    // On Wayland the compositor places the window and decides about the keyboard: the panel is
    // shown like any new window, where a person sees it without knowing where to look (a
    // minimized one could not be brought back by the host itself). The compositor makes it the
    // active window whatever Qt asks (kwin 5.27 and sway do), a second or two after the host
    // began to listen: a window a phone brought forward meanwhile is given the focus back
    // (panelActivated).
    // A minimized window is restored, keeping any other state it had.
    if (!quietly && panel_->isMinimized())
        panel_->setWindowState(panel_->windowState() & ~Qt::WindowMinimized);
    panel_->show();
    // The presses reach the panel's window before any widget in it. (Made only by the show: a
    // window made earlier would be made before it is told to take no focus.) Installed again,
    // a filter is not doubled.
    if (QWindow* window = panel_->windowHandle())
        if (QObject* watcher = panel_->findChild<QObject*>("panelWatcher"))
            window->installEventFilter(watcher);
    // A window is placed for good only once shown (the first show may move it).
    positionPanel();
    if (!quietly)
        panel_->raise();
}

void TrayApplication::panelActivated() {
    if (!awaitingStartActivation_)
        return;
    awaitingStartActivation_ = false;
    // However late the compositor maps the panel (a busy or paused one does so many seconds
    // after it was shown), its first activation is the mapping's, unless a person's press came
    // with it: a click into a window the compositor had not activated arrives as the activation
    // and then the press, in one batch, delivered before this check runs.
    QTimer::singleShot(0, panel_, [this] {
        if (!startPanelPressed_ && hooks_.startPanelActivated)
            hooks_.startPanelActivated();
    });
}

// Each holds this application weakly. The state's changes reach the panel only while it is shown:
// a closed panel reads everything anew when it opens.
HostMenuState::Hooks TrayApplication::stateHooks() {
    std::weak_ptr<TrayApplication> weak = weak_from_this();
    HostMenuState::Hooks hooks;
    hooks.openSetup = [weak] {
        if (auto self = weak.lock())
            self->openSetupWindow();
    };
    hooks.quit = [weak] {
        if (auto self = weak.lock())
            self->quit();
    };
    hooks.contentChanged = [weak, main = main_] {
        auto self = weak.lock();
        if (!self || !self->panelShown())
            return;
        main->post([weak] {
            auto self = weak.lock();
            if (self && self->panelShown()) {
                self->panel_->render();
                self->positionPanel();
            }
        });
    };
    return hooks;
}

bool TrayApplication::panelShown() const {
    return panel_ && panel_->isVisible();
}

void TrayApplication::closePanel() {
    polling_.stop();
    if (panel_)
        panel_->hide();
}

void TrayApplication::positionPanel() {
    if (!panel_)
        return;
    if (!panelIsPopup_) {
        // A window: within the available area of its screen, title bar and frame included.
        QScreen* on = panel_->screen() ? panel_->screen() : QGuiApplication::primaryScreen();
        if (!on)
            return;
        const QRect area = on->availableGeometry();
        // A frame of 0 is one the window manager has not told yet: the allowance stands in.
        const int told = panel_->isVisible()
                             ? std::max(0, Style::outerGeometry(panel_).height() - panel_->height())
                             : 0;
        const int frame = told > 0 ? told : kWindowFrameAllowance;
        panel_->setMaximumPanelHeight(area.height() - std::max(frame, 0));
        const QRect outer = Style::outerGeometry(panel_);
        if (panel_->isVisible() && !area.contains(outer)) {
            const int x = std::clamp(outer.x(), area.left(),
                                     std::max(area.left(), area.right() + 1 - outer.width()));
            const int y = std::clamp(outer.y(), area.top(),
                                     std::max(area.top(), area.bottom() + 1 - outer.height()));
            panel_->move(x, y);
        }
        return;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    std::optional<PanelRect> mainScreen;
    if (screen)
        mainScreen = toRect(screen->geometry());
    PanelRect anchor = PanelPlacement::fallbackAnchor(mainScreen);
    if (tray_) {
        const QRect geometry = tray_->geometry();
        if (geometry.isValid() && !geometry.isEmpty()) {
            anchor = toRect(geometry);
            if (auto* at = QGuiApplication::screenAt(geometry.center()))
                screen = at;
        }
    }
    const PanelRect visible = screen ? toRect(screen->availableGeometry()) : PanelRect{};
    if (screen)
        panel_->setMaximumPanelHeight(
            static_cast<int>(PanelPlacement::maximumHeight(anchor, visible)));
    const QSize size = panel_->size();
    if (auto frame = PanelPlacement::position(anchor, visible, size.width(), size.height()))
        panel_->setGeometry(static_cast<int>(frame->x), static_cast<int>(frame->y),
                            static_cast<int>(frame->width), static_cast<int>(frame->height));
}

void TrayApplication::openSetupWindow() {
    Log::app.trace("setup window requested");
    std::weak_ptr<TrayApplication> weak = weak_from_this();
    main_->post([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->closePanel();
        if (!self->setup_)
            self->setup_ = std::make_unique<SetupWindow>(self->backend_, self->main_);
        self->setup_->present();
    });
}

void TrayApplication::quit() {
    QCoreApplication::quit();
}

void TrayApplication::stopHostOnce() {
    if (stopped_)
        return;
    stopped_ = true;
    if (hooks_.stopHost)
        hooks_.stopHost();
}

} // namespace zelto
