#pragma once
// "Setup & Connectivity": the overlay network's state and what to do about it, the addresses and
// ports of this computer, the QR code a client scans to join, the PIN, whether screen capture and
// input control are available, and the connected clients. Six cards in a scroll area, refreshed
// every 2 s while the window is shown; closing it only hides it. It opens within the available
// area of its screen, title bar included, and scrolls what does not fit.
//
// Threads: main thread only; the client list arrives through the main executor.
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app/MenuBackend.h"
#include "host/app/qt/Style.h"
#include "host/base/MainExecutor.h"

namespace zelto {

class SetupWindow final : public QWidget {
public:
    SetupWindow(std::shared_ptr<MenuBackend> backend, std::shared_ptr<MainExecutor> main);
    ~SetupWindow() override;

    // Refreshes, shows (restored when minimized) and raises the window and (re)starts the 2 s
    // refresh.
    void present();
    void refresh();

    // The window's size before it is fitted to a screen.
    static constexpr int kWidth = 460;
    static constexpr int kHeight = 680;
    // What a window manager's title bar and frame take, until the shown window tells.
    static constexpr int kFrameAllowance = 48;
    // The widest the cards grow in a wider window.
    static constexpr int kMaxContentWidth = 560;
    // Between two entries of the connected devices' list, in points.
    static constexpr int kClientEntryGap = 8;
    // Entries shown in that list; more are counted in one line.
    static constexpr std::size_t kMaxClientEntries = 50;

    // For tests: the join text the QR code was last made from, and how many times it was made.
    const std::string& lastQRPayload() const { return lastQRPayload_; }
    int qrRenders() const { return qrRenders_; }
    const QImage& qrCode() const { return qrCode_; }
    bool refreshing() const { return timer_.isActive(); }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* card(const QString& title, QWidget* parent, QVBoxLayout** body);
    // The six cards, top to bottom, each made in `document` with the fields it fills.
    QWidget* overlayCard(QWidget* document);
    QWidget* addressCard(QWidget* document);
    QWidget* qrCard(QWidget* document);
    QWidget* pinCard(QWidget* document);
    QWidget* facilitiesCard(QWidget* document);
    QWidget* clientsCard(QWidget* document);
    void updateOverlay(const std::optional<NetworkStatus>& status);
    void updateAddresses(const std::optional<NetworkStatus>& status);
    void updateQR(const std::optional<NetworkStatus>& status);
    void updatePermissions();
    void updateClients();
    void showClients(const std::vector<ClientSummary>& list);
    void fitToScreen();
    void openAction();

    std::shared_ptr<MenuBackend> backend_;
    std::shared_ptr<MainExecutor> main_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The frame (outer less inner size) the window was last fitted with, and whether a fit is
    // under way (its own resize must not start another).
    QSize fittedFrame_;
    bool fitting_ = false;
    QTimer timer_;

    Style::Dot* statusDot_ = nullptr;
    QLabel* overlayStatus_ = nullptr;
    QLabel* overlayGuidance_ = nullptr;
    QPushButton* overlayAction_ = nullptr;
    std::optional<std::string> actionURL_;
    QLabel* mainAddress_ = nullptr;
    QLabel* hostName_ = nullptr;
    // Why the action's page did not open (no program to open it).
    QLabel* actionFailure_ = nullptr;
    // In the QR code's and the PIN's place while another program holds the port.
    QLabel* qrUnavailable_ = nullptr;
    QLabel* pinUnavailable_ = nullptr;
    QWidget* pinRow_ = nullptr;
    QWidget* qrNote_ = nullptr;
    QWidget* pinNote_ = nullptr;
    QPushButton* regenerate_ = nullptr;
    // While too many wrong PINs have locked pairing: what happened, and the button that lifts it.
    QLabel* pairingLock_ = nullptr;
    QPushButton* allowPairing_ = nullptr;
    // Under a fixed PIN that guessers try first.
    QLabel* pinWarning_ = nullptr;
    QLabel* overlayIPs_ = nullptr;
    QLabel* lanIPs_ = nullptr;
    QLabel* ports_ = nullptr;
    QLabel* qrView_ = nullptr;
    std::string lastQRPayload_;
    QImage qrCode_;
    int qrRenders_ = 0;
    QLabel* pin_ = nullptr;
    QLabel* screenStatus_ = nullptr;
    QLabel* axStatus_ = nullptr;
    // "No phone or tablet connected." while there is none; else the list of entries.
    QLabel* clients_ = nullptr;
    QWidget* clientList_ = nullptr;
    std::vector<QLabel*> clientEntries_;
    QLabel* moreClients_ = nullptr;
};

} // namespace zelto
