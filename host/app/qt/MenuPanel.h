#pragma once
// The tray panel: header with the status, missing permissions, the pairing PIN, the connected
// and paired devices, two settings, and the setup and quit buttons. It shows a HostMenuState and
// is rebuilt from it whenever the state reports a change; it holds no state of its own.
//
// Threads: main thread only.
#include <QFrame>
#include <QWidget>
#include <memory>

#include "host/app/HostMenuState.h"

namespace zelto {

class MenuPanel final : public QWidget {
public:
    static constexpr int kWidth = 320;

    explicit MenuPanel(std::shared_ptr<HostMenuState> state, QWidget* parent = nullptr);

    // Builds the sections anew from the state.
    void render();

private:
    QWidget* buildContent();
    QWidget* header();
    QWidget* permissionsCard();
    QWidget* pairingSection();
    QWidget* clientsSection();
    QWidget* settingsSection();
    QWidget* footer();
    // Runs a state action after the click that asked for it has been handled, since the action
    // rebuilds the panel and so deletes the button.
    void later(void (HostMenuState::*action)());

    std::shared_ptr<HostMenuState> state_;
    QFrame* frame_ = nullptr;
    QWidget* content_ = nullptr;
};

} // namespace zelto
