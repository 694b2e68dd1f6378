#pragma once
// The tray panel: header with the status, what this desktop lacks (no screen, no input control),
// the pairing PIN with what the connection does not hide, the connected and paired devices, two
// settings, and the setup and quit buttons. It shows a HostMenuState: its widgets are made once and
// `render` updates the texts, rows and visibility that changed, so tooltips stay up, the header
// keeps its layout and a refresh allocates next to nothing.
//
// The panel is as tall as what it holds, growing and shrinking with it at every render, but never
// past the height it is given (the screen's available height): what does not fit scrolls, while
// "Setup & Connectivity…" and "Quit" stay in view below.
//
// Threads: main thread only.
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "host/app/HostMenuState.h"
#include "host/app/qt/Style.h"

namespace zelto {

class MenuPanel final : public QWidget {
public:
    static constexpr int kWidth = 320;
    // Connected devices shown as rows; more are counted in one line.
    static constexpr std::size_t kMaxClientRows = 8;
    // Between the content and the scroll bar, when the bar is shown.
    static constexpr int kScrollBarGap = 6;
    // The disconnect-all mark's size, in points.
    static constexpr int kDisconnectIconSize = 16;

    explicit MenuPanel(std::shared_ptr<HostMenuState> state, QWidget* parent = nullptr);

    // Brings every widget up to date with the state.
    void render();
    // The tallest the panel may be (the available height of its screen, less any window frame).
    void setMaximumPanelHeight(int height);
    // Rounded corners need a compositor to show as drawn; without one the corners are square.
    void setRoundedCorners(bool rounded);
    bool roundedCorners() const { return rounded_; }
    // The colour of the panel's border line.
    QColor borderColor() const { return border_; }
    QSize sizeHint() const override;
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct ClientRow {
        QFrame* frame = nullptr;
        QLabel* name = nullptr;
        QLabel* detail = nullptr;
    };

    QWidget* header();
    QWidget* noticesCard();
    QWidget* pairingSection();
    QWidget* clientsSection();
    QWidget* settingsSection();
    QWidget* footer();
    void renderClients();
    void applyFrameStyle();
    void fitHeight();
    ClientRow makeClientRow();
    // Runs a state action after the click that asked for it has been handled.
    void later(void (HostMenuState::*action)());

    std::shared_ptr<HostMenuState> state_;
    QFrame* frame_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* footer_ = nullptr;
    QWidget* clientsBox_ = nullptr;
    int maximumHeight_ = 0;
    int fittedHeight_ = 0;
    QColor rowColor_;
    bool rounded_ = true;
    QColor border_;

    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* reach_ = nullptr;
    QToolButton* disconnect_ = nullptr;
    Style::Dot* statusDot_ = nullptr;
    QWidget* notices_ = nullptr;
    QWidget* screenNotice_ = nullptr;
    QWidget* inputNotice_ = nullptr;
    QLabel* pin_ = nullptr;
    QToolButton* renew_ = nullptr;
    QLabel* pinNote_ = nullptr;
    // What the connection does not hide, beside the PIN a person is about to enter.
    QLabel* unencrypted_ = nullptr;
    // In the PIN's place while the port is not this host's.
    QLabel* pinUnavailable_ = nullptr;
    // While too many wrong PINs have locked pairing: what happened, and the button that lifts it.
    QWidget* pairingLock_ = nullptr;
    QLabel* pairingLockText_ = nullptr;
    QPushButton* allowPairing_ = nullptr;
    // Under a fixed PIN that guessers try first.
    QLabel* pinWarning_ = nullptr;
    QVBoxLayout* clientList_ = nullptr;
    std::vector<ClientRow> rows_;
    QLabel* moreClients_ = nullptr;
    QLabel* paired_ = nullptr;
    QPushButton* revoke_ = nullptr;
    QCheckBox* magnify_ = nullptr;
    QCheckBox* login_ = nullptr;
    QLabel* console_ = nullptr;
    QColor secondary_;
    QColor reachOnline_;
};

} // namespace zelto
