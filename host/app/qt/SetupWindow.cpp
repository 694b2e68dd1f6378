/*
 * Builds the Setup & Connectivity window as a centred, scrollable column of cards: overlay
 * network, addresses, QR code, pairing PIN, screen and input, and connected devices. The
 * constructor creates all widgets once; `refresh` fills them from the MenuBackend. `present`
 * refreshes, fits the window to its screen, shows and raises it, and starts a two-second timer
 * that calls `refresh` until the window is closed. Each refresh reads the backend directly, except
 * the device list, which comes through a callback and is posted to the main executor. A shared
 * flag, cleared in the destructor, keeps that late work off a destroyed window. The window is
 * fitted again whenever the window manager reports a new frame size.
 */
#include "host/app/qt/SetupWindow.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "host/app/MenuTexts.h"
#include "host/app/qt/QrImage.h"
#include "host/app/qt/Style.h"
#include "host/base/Log.h"
#include "kit/base/Date.h"

namespace zelto {

namespace {

// The system's fixed-width font at the given size, used for addresses and the PIN so characters
// line up in columns.
QFont monospace(int pointSize, bool bold) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

// A wrapping, mouse-selectable monospace value that shows a dash until the first refresh sets it,
// so addresses can be selected and copied by hand.
QLabel* selectable(QWidget* parent) {
    auto* label = new QLabel("—", parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    label->setFont(monospace(10, false));
    return label;
}

// The caption has a fixed 84-pixel width and stays at the top, so every address row's values start
// at the same column. A wrapped value keeps its caption beside its first line.
QHBoxLayout* addressRow(const QString& caption, QLabel* field, QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* label = Style::caption(caption, -2, parent);
    label->setFixedWidth(84);
    row->addWidget(label, 0, Qt::AlignTop);
    row->addWidget(field, 1);
    return row;
}

} // namespace

SetupWindow::SetupWindow(std::shared_ptr<MenuBackend> backend, std::shared_ptr<MainExecutor> main)
    : backend_(std::move(backend)), main_(std::move(main)) {
    setObjectName("setupWindow");
    setWindowTitle("Setup & Connectivity");
    setWindowIcon(Style::appIcon());
    resize(kWidth, kHeight);

    // Zero margins let the scroll area fill the window edge to edge; the cards' spacing comes from
    // the document's own margins below.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With horizontal scrolling off, the resizable document takes the viewport's width (up to its
    // cap) and its labels wrap rather than scroll sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* document = new QWidget;
    // A window wider than this (a tiling window manager gives it the whole screen) keeps its
    // content at this width, in the middle: "Copy" stays next to the address it copies.
    document->setMaximumWidth(kMaxContentWidth);
    // Without this alignment, a document capped narrower than the viewport would sit at the left
    // edge.
    scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    auto* stack = new QVBoxLayout(document);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(14);
    scroll->setWidget(document);

    // The cards appear top to bottom in this order. The final stretch keeps each card at its
    // natural height and leaves the spare space at the bottom.
    stack->addWidget(overlayCard(document));
    stack->addWidget(addressCard(document));
    stack->addWidget(qrCard(document));
    stack->addWidget(pinCard(document));
    stack->addWidget(facilitiesCard(document));
    stack->addWidget(clientsCard(document));
    stack->addStretch(1);

    // The timer keeps status, PIN and devices following the backend while the window is shown;
    // `present` starts it and `closeEvent` stops it.
    timer_.setInterval(2000);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
}

// `updateOverlay` sets the dot and the status text. The action button and its failure text start
// hidden; they appear only when the overlay state offers a page to open, or opening it failed.
QWidget* SetupWindow::overlayCard(QWidget* document) {
    QVBoxLayout* body = nullptr;
    QWidget* frame = card("OVERLAY NETWORK", document, &body);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    statusDot_ = Style::dot(StatusColor::gray, 10, document);
    statusRow->addWidget(statusDot_);
    overlayStatus_ = new QLabel(document);
    overlayStatus_->setObjectName("overlayStatus");
    QFont medium = overlayStatus_->font();
    // One point larger and medium weight, so the status reads as the card's headline.
    medium.setPointSizeF(medium.pointSizeF() + 1);
    medium.setWeight(QFont::Medium);
    overlayStatus_->setFont(medium);
    statusRow->addWidget(overlayStatus_, 1);
    body->addLayout(statusRow);
    overlayGuidance_ = Style::caption("", -1, document);
    overlayGuidance_->setObjectName("overlayGuidance");
    overlayGuidance_->setWordWrap(true);
    body->addWidget(overlayGuidance_);
    overlayAction_ = new QPushButton(document);
    overlayAction_->setObjectName("overlayAction");
    overlayAction_->hide();
    // Opens whatever address `updateOverlay` last stored in actionURL_.
    QObject::connect(overlayAction_, &QPushButton::clicked, this, [this] { openAction(); });
    body->addWidget(overlayAction_, 0, Qt::AlignLeft);
    actionFailure_ = new QLabel(document);
    actionFailure_->setObjectName("actionFailure");
    actionFailure_->setWordWrap(true);
    actionFailure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    actionFailure_->hide();
    body->addWidget(actionFailure_);
    return frame;
}

QWidget* SetupWindow::addressCard(QWidget* document) {
    QVBoxLayout* body = nullptr;
    QWidget* frame = card("HOW TO REACH THIS COMPUTER", document, &body);
    auto* mainRow = new QHBoxLayout;
    mainRow->setSpacing(8);
    // A long name is shortened in the middle, where a DNS name's least telling part is.
    mainAddress_ = new Style::ElidedLabel(Qt::ElideMiddle, document);
    mainAddress_->setText("—");
    mainAddress_->setObjectName("mainAddress");
    mainAddress_->setFont(monospace(13, true));
    mainRow->addWidget(mainAddress_, 1);
    hostName_ = Style::asCaption(new Style::ElidedLabel(Qt::ElideRight, document), -1);
    hostName_->setObjectName("hostName");
    mainRow->addWidget(hostName_, 1);
    auto* copy = new QPushButton("Copy", document);
    copy->setObjectName("copyAddress");
    QObject::connect(copy, &QPushButton::clicked, this, [this] {
        // If there is no clipboard, the click does nothing.
        if (auto* clipboard = QGuiApplication::clipboard())
            clipboard->setText(mainAddress_->text());
    });
    mainRow->addWidget(copy);
    body->addLayout(mainRow);
    overlayIPs_ = selectable(document);
    overlayIPs_->setObjectName("overlayIPs");
    body->addLayout(addressRow("Overlay IPs", overlayIPs_, document));
    lanIPs_ = selectable(document);
    lanIPs_->setObjectName("lanIPs");
    body->addLayout(addressRow("LAN IPs", lanIPs_, document));
    ports_ = selectable(document);
    ports_->setObjectName("ports");
    body->addLayout(addressRow("Ports", ports_, document));
    return frame;
}

// The fixed 180 × 180 view with scaled contents shows a code of any size in the same square.
// `refresh` swaps the code and its note for the unavailable text while the port is not this
// host's.
QWidget* SetupWindow::qrCard(QWidget* document) {
    QVBoxLayout* body = nullptr;
    QWidget* frame = card("SCAN TO JOIN", document, &body);
    qrView_ = new QLabel(document);
    qrView_->setObjectName("qrCode");
    qrView_->setFixedSize(180, 180);
    qrView_->setScaledContents(true);
    body->addWidget(qrView_);
    qrUnavailable_ = new QLabel(document);
    qrUnavailable_->setObjectName("qrUnavailable");
    qrUnavailable_->setWordWrap(true);
    qrUnavailable_->hide();
    body->addWidget(qrUnavailable_);
    auto* qrNote = Style::caption(
        "Open Zelto on your phone or tablet and scan this to fill in the address.", -2, document);
    qrNote->setWordWrap(true);
    qrNote_ = qrNote;
    body->addWidget(qrNote);
    return frame;
}

// All of the card's widgets are built here. The PIN row, the note and the unencrypted note start
// visible; the unavailable text, the lock notice, its button and the guessable-PIN warning start
// hidden. `refresh` decides which of them show.
QWidget* SetupWindow::pinCard(QWidget* document) {
    QVBoxLayout* body = nullptr;
    QWidget* frame = card("PAIRING PIN", document, &body);
    pinRow_ = new QWidget(document);
    auto* pinRow = new QHBoxLayout(pinRow_);
    pinRow->setContentsMargins(0, 0, 0, 0);
    pinRow->setSpacing(14);
    // Dashes until the first refresh reads the real PIN.
    pin_ = new QLabel("------", document);
    pin_->setObjectName("pin");
    pin_->setFont(monospace(22, true));
    pin_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pinRow->addWidget(pin_);
    auto* regenerate = new QPushButton("Regenerate", document);
    regenerate->setObjectName("regenerate");
    regenerate_ = regenerate;
    // Shows the new PIN at once, rather than after up to two seconds until the timer's refresh.
    QObject::connect(regenerate, &QPushButton::clicked, this, [this] {
        backend_->regeneratePIN();
        pin_->setText(Style::fromUtf8(backend_->pin()));
    });
    pinRow->addWidget(regenerate);
    pinRow->addStretch(1);
    body->addWidget(pinRow_);
    pinUnavailable_ = new QLabel(document);
    pinUnavailable_->setObjectName("pinUnavailable");
    pinUnavailable_->setWordWrap(true);
    pinUnavailable_->hide();
    body->addWidget(pinUnavailable_);
    auto* pinNote = Style::caption(MenuTexts::kSetupPinNote, -2, document);
    pinNote->setObjectName("pinNote");
    pinNote->setWordWrap(true);
    pinNote_ = pinNote;
    body->addWidget(pinNote_);
    auto* unencrypted = Style::caption(MenuTexts::kUnencryptedNote, -2, document);
    unencrypted->setObjectName("unencryptedNote");
    unencrypted->setWordWrap(true);
    body->addWidget(unencrypted);
    pairingLock_ = new QLabel(document);
    pairingLock_->setObjectName("pairingLock");
    pairingLock_->setWordWrap(true);
    // Red, chosen against the label's base colour so it stays readable in light and dark palettes.
    Style::setTextColor(
        pairingLock_,
        Style::textColor(StatusColor::red, pairingLock_->palette().color(QPalette::Base)));
    pairingLock_->hide();
    body->addWidget(pairingLock_);
    allowPairing_ = new QPushButton(MenuTexts::kAllowPairingNow, document);
    allowPairing_->setObjectName("allowPairingNow");
    // Refreshes right away, so the lock notice, this button and the PIN note reflect the backend's
    // new state without waiting for the timer.
    QObject::connect(allowPairing_, &QPushButton::clicked, this, [this] {
        backend_->allowPairingNow();
        refresh();
    });
    allowPairing_->hide();
    body->addWidget(allowPairing_, 0, Qt::AlignLeft);
    pinWarning_ = Style::caption({}, -2, document);
    pinWarning_->setObjectName("pinWarning");
    pinWarning_->setWordWrap(true);
    Style::setTextColor(
        pinWarning_,
        Style::textColor(StatusColor::orange, pinWarning_->palette().color(QPalette::Base)));
    pinWarning_->hide();
    body->addWidget(pinWarning_);
    return frame;
}

// Screen and input: what the desktop offers. Nothing here is granted on request.
QWidget* SetupWindow::facilitiesCard(QWidget* document) {
    QVBoxLayout* body = nullptr;
    QWidget* frame = card("SCREEN AND INPUT", document, &body);
    // Each facility gets a fixed 130-pixel caption and a status label for `updatePermissions` to
    // fill. The pointer is taken by reference so the member itself is assigned.
    const auto facilityRow = [&](const QString& caption, QLabel*& status) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* label = new QLabel(caption, document);
        label->setFixedWidth(130);
        row->addWidget(label);
        status = new QLabel(document);
        row->addWidget(status, 1);
        body->addLayout(row);
    };
    facilityRow("Screen capture", screenStatus_);
    screenStatus_->setObjectName("screenStatus");
    facilityRow("Input control", axStatus_);
    axStatus_->setObjectName("axStatus");
    return frame;
}

// clients_ carries the empty-list text. clientList_ holds one label per shown device plus
// moreClients_, which is added first and stays the layout's last widget, so `showClients` can
// insert entries before it.
QWidget* SetupWindow::clientsCard(QWidget* document) {
    QVBoxLayout* body = nullptr;
    QWidget* frame = card(MenuTexts::kConnectedCardTitle, document, &body);
    clients_ = new QLabel(document);
    clients_->setObjectName("clients");
    clients_->setWordWrap(true);
    body->addWidget(clients_);
    // One entry per device, with a gap between entries: a list, not a block of text.
    clientList_ = new QWidget(document);
    clientList_->setObjectName("clientList");
    auto* entries = new QVBoxLayout(clientList_);
    entries->setContentsMargins(0, 0, 0, 0);
    entries->setSpacing(kClientEntryGap);
    moreClients_ = Style::caption({}, -1, clientList_);
    moreClients_->setObjectName("moreClients");
    entries->addWidget(moreClients_);
    clientList_->hide();
    body->addWidget(clientList_);
    return frame;
}

// Clears the shared flag so a client list posted before destruction returns without touching freed
// widgets.
SetupWindow::~SetupWindow() {
    *alive_ = false;
}

// Builds a titled, rounded frame and hands back through body the inner layout that the caller
// fills; body must point to a valid pointer.
QWidget* SetupWindow::card(const QString& title, QWidget* parent, QVBoxLayout** body) {
    auto* frame = new QFrame(parent);
    frame->setObjectName("card");
    // The border in a colour that shows against the window in light and dark palettes alike.
    const QColor border =
        Style::lineColor(palette().color(QPalette::Window), palette().color(QPalette::WindowText));
    // The #card selector limits the rule to frames named card. Without it, QLabels inside, which
    // are QFrames too, would also get the border and background.
    frame->setStyleSheet(QString("QFrame#card { background: palette(base); border: 1px solid %1; "
                                 "border-radius: 10px; }")
                             .arg(border.name()));
    auto* outer = new QVBoxLayout(frame);
    outer->setContentsMargins(16, 14, 16, 14);
    outer->setSpacing(10);
    auto* heading = new QLabel(title, frame);
    heading->setWordWrap(true);
    QFont font = heading->font();
    font.setBold(true);
    // The heading is one point smaller than the body text and drawn in the secondary text colour,
    // so it reads as a label above the content.
    font.setPointSizeF(font.pointSizeF() - 1);
    heading->setFont(font);
    Style::setTextColor(heading, Style::secondaryText(heading->palette()));
    outer->addWidget(heading);
    *body = new QVBoxLayout;
    (*body)->setSpacing(8);
    outer->addLayout(*body);
    return frame;
}

void SetupWindow::present() {
    refresh();
    fitToScreen();
    // A minimized window stays minimized through show, raise and activation on X11: the window
    // manager is asked to restore it first, keeping any other state (maximized) it had.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    // The frame the window manager added is known once shown.
    fitToScreen();
    raise();
    activateWindow();
    Log::app.trace(std::string("setup window shown (visible=") + (isVisible() ? "true" : "false") +
                   ")");
    // Started last, so the first timed refresh comes two seconds after the one done above.
    timer_.start();
}

// The base handling runs first. Only then is the frame compared, and fitting_ stops the resize
// made inside `fitToScreen` from starting another fit.
bool SetupWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The window manager tells the frame it adds some time after the window is shown (openbox
    // once it has framed the window): the window moves then, and is fitted again with it.
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && isVisible() &&
        !fitting_) {
        // The frame is the outer size less the client size. For example, an outer 420 × 672 around
        // a 400 × 640 window gives 20 × 32.
        const QSize frame = Style::outerGeometry(this).size() - size();
        if (frame != fittedFrame_)
            fitToScreen();
    }
    return handled;
}

void SetupWindow::closeEvent(QCloseEvent* event) {
    // Accepted: a window that refused to close would cancel the application's quit. Closing a
    // window that is not deleted on close only hides it.
    timer_.stop();
    event->accept();
}

// Limits the window to kWidth × kHeight, or to the screen's available area less the frame if that
// is smaller. It then moves the window back inside the area if any part lies outside.
void SetupWindow::fitToScreen() {
    // Before showing, the window may not report a screen yet, so the primary screen is used; with
    // no screen at all, nothing is fitted.
    QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!on)
        return;
    const QRect area = on->availableGeometry();
    const QRect outer = Style::outerGeometry(this);
    fitting_ = true;
    // Stores the frame this fit was made for, so `event` fits again only when a different one is
    // reported; while hidden it stays an empty size.
    fittedFrame_ = isVisible() ? outer.size() - size() : QSize();
    // A frame of 0 right after show() is one the window manager has not told yet (openbox tells it
    // once it has framed the window): until it tells, the allowance stands in for it.
    const int frameWidth = isVisible() ? std::max(0, outer.width() - width()) : 0;
    const int toldHeight = isVisible() ? std::max(0, outer.height() - height()) : 0;
    const int frameHeight = toldHeight > 0 ? toldHeight : kFrameAllowance;
    // For example, a 700-pixel-high available area under a 30-pixel title bar gives a height of
    // min(kHeight, 670).
    const QSize fitted(std::min(kWidth, area.width() - frameWidth),
                       std::min(kHeight, area.height() - frameHeight));
    if (size() != fitted)
        resize(fitted);
    fitting_ = false;
    if (!isVisible())
        return;
    // Title bar and all on the screen, so the window can always be closed.
    const QRect now = Style::outerGeometry(this);
    if (!area.contains(now))
        move(
            std::clamp(now.x(), area.left(), std::max(area.left(), area.right() + 1 - now.width())),
            std::clamp(now.y(), area.top(),
                       std::max(area.top(), area.bottom() + 1 - now.height())));
}

// Does nothing unless the current overlay state gave an address. A successful open hides any
// earlier failure text.
void SetupWindow::openAction() {
    if (!actionURL_)
        return;
    if (backend_->openURL(*actionURL_)) {
        actionFailure_->hide();
        return;
    }
    // Nothing on this desktop opens addresses: say so, with the address to open by hand.
    actionFailure_->setText(Style::fromUtf8("Could not open the page (xdg-open could not be "
                                            "started). Open " +
                                            *actionURL_ + " in a web browser."));
    Style::setTextColor(
        actionFailure_,
        Style::textColor(StatusColor::red, actionFailure_->palette().color(QPalette::Base)));
    actionFailure_->show();
}

// Updates every card from the backend in card order; only the device list arrives later, through
// `updateClients`.
void SetupWindow::refresh() {
    const auto status = backend_->network();
    updateOverlay(status);
    updateAddresses(status);
    updateQR(status);
    pin_->setText(Style::fromUtf8(backend_->pin()));
    regenerate_->setVisible(!backend_->pinIsFixed());
    // While the port is another program's, a QR code or a PIN would lead a phone to it. The QR
    // card, first, says why and what to do; the pairing card only that it waits.
    const bool ours = backend_->ownsPort();
    if (!ours) {
        // The unavailable texts are only set while they will show; the visibility for both cases
        // is set below.
        Style::setText(qrUnavailable_,
                       Style::fromUtf8(MenuTexts::portWaitText(backend_->portHolding())));
        Style::setText(pinUnavailable_, MenuTexts::kPairingWaitsForPort);
    }
    qrView_->setVisible(ours);
    qrNote_->setVisible(ours);
    qrUnavailable_->setVisible(!ours);
    const auto lock = backend_->pairingLock();
    const bool fixed = backend_->pinIsFixed();
    // The lock and warning texts change only while they apply; otherwise the old text stays hidden
    // by the visibility below.
    if (lock)
        Style::setText(pairingLock_, Style::fromUtf8(MenuTexts::pairingLockNotice(*lock, !fixed)));
    const auto warning = MenuTexts::guessablePINNote(backend_->pin(), fixed);
    if (warning)
        Style::setText(pinWarning_, Style::fromUtf8(*warning));
    pinRow_->setVisible(ours);
    // While locked the note would invite a device that would be refused: the lock says why.
    pinNote_->setVisible(ours && !lock);
    pinUnavailable_->setVisible(!ours);
    pairingLock_->setVisible(ours && lock.has_value());
    allowPairing_->setVisible(ours && lock.has_value());
    pinWarning_->setVisible(ours && warning.has_value());
    updatePermissions();
    updateClients();
}

void SetupWindow::updateOverlay(const std::optional<NetworkStatus>& status) {
    // The card is computed from the previous actionURL_, which is then replaced by the address the
    // card returns.
    const auto card = MenuTexts::overlayCard(status, actionURL_);
    statusDot_->setStatus(card.dot);
    overlayStatus_->setText(Style::fromUtf8(card.status));
    overlayGuidance_->setText(Style::fromUtf8(card.guidance.value_or("")));
    // Guidance shows only when there is some and the network status is known.
    overlayGuidance_->setVisible(card.guidance.has_value() && status.has_value());
    actionURL_ = card.actionURL;
    if (card.buttonTitle) {
        overlayAction_->setText(Style::fromUtf8(*card.buttonTitle));
        overlayAction_->show();
    } else {
        // With no button, a failure text from an earlier click is hidden too, since the page it
        // names is no longer offered.
        overlayAction_->hide();
        actionFailure_->hide();
    }
}

void SetupWindow::updateAddresses(const std::optional<NetworkStatus>& status) {
    const bool ours = backend_->ownsPort();
    // While this host owns the port, the address card is told the port is free; otherwise it gets
    // the holder's use.
    const auto card = MenuTexts::addressCard(status, backend_->computerName(),
                                             ours ? PortUse::free : backend_->portHolding().use);
    Style::setText(mainAddress_, Style::fromUtf8(card.mainAddress));
    Style::setText(hostName_, Style::fromUtf8(card.hostName));
    hostName_->setVisible(!card.hostName.empty());
    overlayIPs_->setText(Style::fromUtf8(card.overlayAddresses));
    lanIPs_->setText(Style::fromUtf8(card.lanAddresses));
    ports_->setText(Style::fromUtf8(card.ports));
    // The words say it; the colour only draws the eye.
    Style::setTextColor(ports_,
                        card.portsServed
                            ? palette().color(QPalette::WindowText)
                            : Style::textColor(StatusColor::red, palette().color(QPalette::Base)));
}

// Encodes again only when the join payload changes, so the two-second refresh does not redraw an
// identical code; qrRenders_ counts the encodings.
void SetupWindow::updateQR(const std::optional<NetworkStatus>& status) {
    const auto payload = MenuTexts::joinPayload(status, backend_->computerName());
    if (payload == lastQRPayload_)
        return;
    lastQRPayload_ = payload;
    ++qrRenders_;
    qrCode_ = qrImage(payload);
    // A payload too long for any QR version clears the view, rather than leaving the previous code
    // on show.
    if (qrCode_.isNull())
        qrView_->clear();
    else
        qrView_->setPixmap(QPixmap::fromImage(qrCode_));
}

void SetupWindow::updatePermissions() {
    // Shows green "Available", or the desktop's own text for what is missing in red, with the
    // colour chosen against the label's base colour.
    const auto show = [](QLabel* label, bool available, const std::string& missing) {
        Style::setText(label, available ? QString("Available") : Style::fromUtf8(missing));
        label->setWordWrap(true);
        const QColor background = label->palette().color(QPalette::Base);
        Style::setTextColor(
            label, Style::textColor(available ? StatusColor::green : StatusColor::red, background));
    };
    const DesktopTexts desktop = backend_->desktopTexts();
    show(screenStatus_, backend_->screenGranted(), desktop.screenStatus);
    show(axStatus_, backend_->accessibilityGranted(), desktop.inputStatus);
}

void SetupWindow::updateClients() {
    // The list is posted to the main executor before any widget is touched, whatever thread the
    // backend calls back on. The weak pointer to the flag tells the posted work whether the window
    // still exists.
    backend_->clientSummaries(
        [alive = std::weak_ptr(alive_), main = main_, this](std::vector<ClientSummary> list) {
            main->post([alive, this, list = std::move(list)] {
                auto flag = alive.lock();
                // Returns if the flag is gone or the destructor has cleared it.
                if (!flag || !*flag)
                    return;
                showClients(list);
            });
        });
}

// Either the empty-list text or the list shows. Entry labels are only added, up to
// kMaxClientEntries, and are reused; labels left over from a longer earlier list are hidden. For
// example, if kMaxClientEntries were 5, seven devices would show five entries and "and 2 more",
// and a later list of three would hide the fourth and fifth labels.
void SetupWindow::showClients(const std::vector<ClientSummary>& list) {
    clients_->setVisible(list.empty());
    clientList_->setVisible(!list.empty());
    if (list.empty()) {
        Style::setText(clients_, MenuTexts::kNoneConnected);
        Style::setTextColor(clients_, Style::secondaryText(clients_->palette()));
        return;
    }
    // A crowd of devices is counted past the first entries, so it costs no widget per device.
    const std::size_t shown = std::min(list.size(), kMaxClientEntries);
    auto* entries = static_cast<QVBoxLayout*>(clientList_->layout());
    while (clientEntries_.size() < shown) {
        auto* entry = new QLabel(clientList_);
        entry->setObjectName("clientEntry");
        entry->setWordWrap(true);
        entry->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Before the count of the rest, which stays last.
        entries->insertWidget(entries->count() - 1, entry);
        clientEntries_.push_back(entry);
    }
    // One moment is read for all lines, so every entry is computed against the same time.
    const Date now = Date::now();
    for (std::size_t i = 0; i < clientEntries_.size(); ++i) {
        if (i < shown)
            Style::setText(clientEntries_[i], Style::fromUtf8(MenuTexts::clientLine(list[i], now)));
        clientEntries_[i]->setVisible(i < shown);
    }
    if (list.size() > shown)
        Style::setText(moreClients_, QString("and %1 more").arg(list.size() - shown));
    moreClients_->setVisible(list.size() > shown);
}

} // namespace zelto
