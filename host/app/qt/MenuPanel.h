#pragma once
// The tray panel: header with the status, what this desktop lacks (no screen, no input control),
// the pairing PIN, the connected and paired devices, two settings, and the setup and quit
// buttons. It shows a HostMenuState: its widgets are made once and `render` updates the texts,
// rows and visibility that changed, so tooltips stay up, the header keeps its layout and a
// refresh allocates next to nothing.
//
// Threads: main thread only.
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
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

    explicit MenuPanel(std::shared_ptr<HostMenuState> state, QWidget* parent = nullptr);

    // Brings every widget up to date with the state.
    void render();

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
    ClientRow makeClientRow();
    // Runs a state action after the click that asked for it has been handled.
    void later(void (HostMenuState::*action)());

    std::shared_ptr<HostMenuState> state_;
    QFrame* frame_ = nullptr;

    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* reach_ = nullptr;
    QToolButton* disconnect_ = nullptr;
    Style::Dot* statusDot_ = nullptr;
    QWidget* notices_ = nullptr;
    QWidget* screenNotice_ = nullptr;
    QWidget* inputNotice_ = nullptr;
    QLabel* pin_ = nullptr;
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
