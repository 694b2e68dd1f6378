#include "host/app/qt/MenuPanel.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "host/app/qt/Style.h"
#include "kit/base/Date.h"

namespace zelto {

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: rgba(0,0,0,30);");
    return line;
}

QLabel* strongLabel(const QString& text, QWidget* parent, int delta = 0) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + delta);
    label->setFont(font);
    return label;
}

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() - 1);
    button->setFont(font);
    return button;
}

} // namespace

MenuPanel::MenuPanel(std::shared_ptr<HostMenuState> state, QWidget* parent)
    : QWidget(parent), state_(std::move(state)) {
    setObjectName("menuPanel");
    setWindowTitle("Zelto Host");
    setWindowIcon(Style::appIcon());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    frame_ = new QFrame(this);
    frame_->setObjectName("panelFrame");
    frame_->setStyleSheet("#panelFrame { background: palette(window); border: 1px solid "
                          "rgba(0,0,0,40); border-radius: 12px; }");
    outer->addWidget(frame_);
    auto* inner = new QVBoxLayout(frame_);
    inner->setContentsMargins(14, 14, 14, 14);
    setFixedWidth(kWidth);
    render();
}

void MenuPanel::render() {
    auto* fresh = buildContent();
    auto* layout = static_cast<QVBoxLayout*>(frame_->layout());
    if (content_) {
        // Out of the panel at once (the click that asked for this may still be on the stack of one
        // of its buttons); deleted once that click has been handled.
        layout->removeWidget(content_);
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = fresh;
    layout->addWidget(content_);
    adjustSize();
}

void MenuPanel::later(void (HostMenuState::*action)()) {
    QTimer::singleShot(0, this, [weak = std::weak_ptr(state_), action] {
        if (auto state = weak.lock())
            ((*state).*action)();
    });
}

QWidget* MenuPanel::buildContent() {
    auto* content = new QWidget(frame_);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    stack->addWidget(header());
    if (!(state_->screenGranted && state_->axGranted))
        stack->addWidget(permissionsCard());
    stack->addWidget(divider(content));
    stack->addWidget(pairingSection());
    stack->addWidget(clientsSection());
    stack->addWidget(divider(content));
    stack->addWidget(settingsSection());
    stack->addWidget(divider(content));
    stack->addWidget(footer());
    return content;
}

QWidget* MenuPanel::header() {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* icon = new QLabel(box);
    icon->setPixmap(Style::appIcon().pixmap(28, 28));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* title = strongLabel(Style::fromUtf8("Zelto · " + state_->computerName), box);
    title->setObjectName("title");
    texts->addWidget(title);
    auto* status = Style::caption(Style::fromUtf8(state_->statusLine()), -1, box);
    status->setObjectName("statusLine");
    texts->addWidget(status);
    auto* reach = Style::caption(Style::fromUtf8(state_->reachability), -2, box);
    reach->setObjectName("reachability");
    if (state_->overlayOnline)
        reach->setStyleSheet("color: " + Style::cssColor(StatusColor::green) + ";");
    texts->addWidget(reach);
    row->addLayout(texts, 1);
    if (!state_->clients.empty()) {
        auto* disconnect = new QToolButton(box);
        disconnect->setObjectName("disconnectAll");
        disconnect->setText("✕");
        disconnect->setAutoRaise(true);
        disconnect->setToolTip("Disconnect all devices");
        QObject::connect(disconnect, &QToolButton::clicked, this,
                         [this] { later(&HostMenuState::disconnectAll); });
        row->addWidget(disconnect);
    }
    auto* dot = Style::dot(state_->statusColor(), 9, box);
    dot->setObjectName("statusDot");
    row->addWidget(dot);
    return box;
}

QWidget* MenuPanel::permissionsCard() {
    auto* card = new QFrame;
    card->setObjectName("permissionsCard");
    card->setStyleSheet("#permissionsCard { background: rgba(255,204,0,31); border-radius: 8px; }");
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(10);
    const auto addRow = [&](const char* title, const char* detail, const char* name,
                            void (HostMenuState::*request)()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* heading = strongLabel(title, card);
        heading->setObjectName(name);
        texts->addWidget(heading);
        auto* body = Style::caption(detail, -2, card);
        body->setWordWrap(true);
        texts->addWidget(body);
        row->addLayout(texts, 1);
        auto* grant = smallButton("Grant…", card);
        if (request)
            QObject::connect(grant, &QPushButton::clicked, this,
                             [this, request] { later(request); });
        row->addWidget(grant);
        stack->addLayout(row);
    };
    if (!state_->screenGranted)
        addRow("Screen Recording", "Lets Zelto stream your screen to the iPad.", "screenRow",
               nullptr);
    if (!state_->axGranted)
        addRow("Accessibility", "Lets taps, keys and window fitting reach your apps.",
               "accessibilityRow", &HostMenuState::requestAccessibility);
    return card;
}

QWidget* MenuPanel::pairingSection() {
    auto* box = new QWidget;
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->addWidget(Style::caption("Pairing PIN", -1, box));
    top->addStretch(1);
    auto* renew = new QToolButton(box);
    renew->setObjectName("regeneratePIN");
    renew->setText("↻");
    renew->setAutoRaise(true);
    renew->setToolTip("Generate a new PIN");
    QObject::connect(renew, &QToolButton::clicked, this,
                     [this] { later(&HostMenuState::regeneratePIN); });
    top->addWidget(renew);
    stack->addLayout(top);
    auto* pin = new QLabel(Style::fromUtf8(state_->pin), box);
    pin->setObjectName("pin");
    QFont mono("Monospace");
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(22);
    mono.setBold(true);
    pin->setFont(mono);
    pin->setAlignment(Qt::AlignHCenter);
    pin->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(pin);
    auto* note = Style::caption("Enter this on the iPad the first time it pairs.", -2, box);
    note->setAlignment(Qt::AlignHCenter);
    stack->addWidget(note);
    return box;
}

QWidget* MenuPanel::clientsSection() {
    auto* box = new QWidget;
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    if (!state_->clients.empty()) {
        auto* list = new QVBoxLayout;
        list->setSpacing(6);
        const Date now = Date::now();
        int index = 0;
        for (const auto& client : state_->clients) {
            auto* row = new QFrame(box);
            row->setObjectName(QString("client%1").arg(index++));
            row->setStyleSheet("QFrame#" + row->objectName() +
                               " { background: rgba(0,0,0,13); border-radius: 8px; }");
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(8, 8, 8, 8);
            line->setSpacing(8);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(0);
            auto* name = strongLabel(Style::fromUtf8(client.name), row);
            name->setObjectName("clientName");
            texts->addWidget(name);
            texts->addWidget(
                Style::caption(Style::fromUtf8(MenuTexts::clientDetail(client, now)), -2, row));
            line->addLayout(texts, 1);
            line->addWidget(Style::dot(StatusColor::green, 7, row));
            list->addWidget(row);
        }
        stack->addLayout(list);
    }
    auto* bottom = new QHBoxLayout;
    auto* paired =
        Style::caption(Style::fromUtf8(MenuTexts::pairedDevices(state_->pairedCount)), -2, box);
    paired->setObjectName("pairedCount");
    bottom->addWidget(paired);
    bottom->addStretch(1);
    if (state_->pairedCount >= 1) {
        auto* revoke = smallButton("Revoke all", box);
        revoke->setObjectName("revokeAll");
        revoke->setStyleSheet("color: " + Style::cssColor(StatusColor::red) + ";");
        QObject::connect(revoke, &QPushButton::clicked, this,
                         [this] { later(&HostMenuState::revokeAll); });
        bottom->addWidget(revoke);
    }
    stack->addLayout(bottom);
    return box;
}

QWidget* MenuPanel::settingsSection() {
    auto* box = new QWidget;
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto* magnify = new QCheckBox("Map pinch zoom to ⌘-scroll", box);
    magnify->setObjectName("magnify");
    magnify->setChecked(state_->magnifyAsCommandScroll);
    // The box shows the stored setting: a click flips what is stored, never what the box proposes.
    QObject::connect(magnify, &QCheckBox::clicked, this,
                     [this] { later(&HostMenuState::toggleMagnify); });
    stack->addWidget(magnify);
    auto* login = new QCheckBox("Start at login", box);
    login->setObjectName("startAtLogin");
    login->setChecked(state_->startAtLogin);
    QObject::connect(login, &QCheckBox::clicked, this,
                     [this] { later(&HostMenuState::toggleStartAtLogin); });
    stack->addWidget(login);
    if (auto line = state_->consoleLine()) {
        auto* console = Style::caption(Style::fromUtf8(*line), -2, box);
        console->setObjectName("consoleLine");
        stack->addWidget(console);
    }
    return box;
}

QWidget* MenuPanel::footer() {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    auto* setup = smallButton("Setup && Connectivity…", box);
    setup->setObjectName("openSetup");
    QObject::connect(setup, &QPushButton::clicked, this, [this] {
        QTimer::singleShot(0, this, [weak = std::weak_ptr(state_)] {
            if (auto state = weak.lock(); state && state->onOpenSetup)
                state->onOpenSetup();
        });
    });
    row->addWidget(setup);
    row->addStretch(1);
    auto* quit = smallButton("Quit", box);
    quit->setObjectName("quit");
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    QObject::connect(quit, &QPushButton::clicked, this, [this] {
        QTimer::singleShot(0, this, [weak = std::weak_ptr(state_)] {
            if (auto state = weak.lock(); state && state->onQuit)
                state->onQuit();
        });
    });
    row->addWidget(quit);
    return box;
}

} // namespace zelto
