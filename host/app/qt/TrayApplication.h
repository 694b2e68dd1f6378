#pragma once
// The desktop application around the host runtime: a tray icon whose click toggles the panel, the
// panel placed next to the icon, the setup window, and the one stop of the runtime when the
// application quits. Without a system tray the panel opens as an ordinary window, which closes
// without ending the host; a second start of the program brings it back (bringForward; on
// Wayland as a new window, minimized or not), and a tray that starts later gets the icon.
//
//   idle (icon shown, panel closed) -- click, second start --> open (panel shown, 1 s refresh)
//   open -- click on the icon, click outside, "Setup & Connectivity…" --> idle
//   any  -- "Quit" or a termination signal --> quitting (runtime stopped once; an open window
//           never holds it up)
//
// Threads: main thread only. The runtime's change callbacks (server, pairing, trust store) run on
// their own threads and only post a refresh to the main thread, holding this object weakly.
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <string>

#include "host/app/HostMenuState.h"
#include "host/app/PanelPlacement.h"
#include "host/app/qt/MenuPanel.h"
#include "host/app/qt/SetupWindow.h"

namespace zelto {

class TrayApplication final : public std::enable_shared_from_this<TrayApplication> {
public:
    struct Hooks {
        // Registers `refresh` with whatever announces host changes (clients, PIN, trust).
        std::function<void(std::function<void()> refresh)> watchChanges;
        // Stops the host; called once, when the application is about to quit.
        std::function<void()> stopHost;
        // On Wayland, the panel opened at start has been made the active window, as a compositor
        // makes every new window: at most once, however long the compositor took, and never when
        // that activation came with a person's click or key in the panel.
        std::function<void()> startPanelActivated;
    };

    TrayApplication(std::shared_ptr<MenuBackend> backend, std::shared_ptr<MainExecutor> main,
                    Hooks hooks);
    ~TrayApplication();

    // Makes the panel's state, shows the tray icon (or, without a tray, the panel as a window)
    // and wires the callbacks. Called once, first.
    void install();

    // Shows the open setup window in front, or else the panel: what a second start asks for,
    // with the activation token it handed on (empty: none).
    void bringForward(const std::string& token = {});
    void togglePanel();
    // `quietly`: for a panel nobody asked to see (no tray at start). On X11 a window that takes no
    // keyboard focus and keeps out of the way (the top right of the screen); on Wayland, where the
    // compositor places it and decides the focus, an ordinary window in view.
    enum class Opening { asked, quietly };
    void openPanel(Opening opening = Opening::asked);
    void closePanel();
    void openSetupWindow();
    // Asks the application to quit; the host is stopped from `aboutToQuit`.
    void quit();

    // For tests.
    MenuPanel* panel() const { return panel_; }
    SetupWindow* setupWindow() const { return setup_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    HostMenuState& state() { return *state_; }
    bool usesTray() const { return usesTray_; }

    // How often a host without a tray looks for one that has started since.
    static constexpr int kTrayWatchInterval = 2000;
    // What a window manager's title bar and frame take, until the shown window tells.
    static constexpr int kWindowFrameAllowance = 48;

private:
    static bool onWayland();
    void installTrayIcon();
    void positionPanel();
    void stopHostOnce();
    void panelActivated();
    HostMenuState::Hooks stateHooks();
    bool panelShown() const;

    std::shared_ptr<MenuBackend> backend_;
    std::shared_ptr<MainExecutor> main_;
    Hooks hooks_;
    // Made by install(), with hooks that hold this application weakly.
    std::shared_ptr<HostMenuState> state_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    MenuPanel* panel_ = nullptr;
    std::unique_ptr<SetupWindow> setup_;
    QTimer polling_;
    QTimer trayWatch_;
    bool usesTray_ = false;
    // Whether the panel was made as the tray's popup (or as a window).
    bool panelIsPopup_ = false;
    bool stopped_ = false;
    // When the popup last closed itself on an outside click: a click on the icon that caused it
    // must not open the panel again at once.
    qint64 autoClosedAt_ = 0;
    // From the panel's opening at start on Wayland until its first activation.
    bool awaitingStartActivation_ = false;
    // Whether a person pressed a button or key in the panel since it opened at start.
    bool startPanelPressed_ = false;
};

} // namespace zelto
