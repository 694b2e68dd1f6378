#include "host/app/qt/MenuPanel.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include "kit/base/Date.h"

namespace zelto {

namespace {

QWidget* divider(QWidget* parent) {
    return new Style::Divider(parent);
}

QLabel* strong(QLabel* label, int delta = 0) {
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + delta);
    label->setFont(font);
    return label;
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

// Hidden, the widget keeps its place, so the row around it does not shift.
void keepPlaceWhenHidden(QWidget* widget) {
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

void setVisibleIfChanged(QWidget* widget, bool visible) {
    if (widget->isVisibleTo(widget->parentWidget()) != visible)
        widget->setVisible(visible);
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
    outer->addWidget(frame_);
    border_ =
        Style::lineColor(palette().color(QPalette::Window), palette().color(QPalette::WindowText));
    applyFrameStyle();
    secondary_ = Style::secondaryText(palette());
    reachOnline_ = Style::textColor(StatusColor::green, palette().color(QPalette::Window));

    auto* stack = new QVBoxLayout(frame_);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(14);
    // Everything but the footer scrolls when the screen is too short for it.
    scroll_ = new QScrollArea(frame_);
    scroll_->setObjectName("panelScroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    content_->setObjectName("panelContent");
    // In its place before anything is made in it: a widget moved to another parent later loses
    // the colours set on it.
    scroll_->setWidget(content_);
    content_->setAutoFillBackground(false);
    auto* body = new QVBoxLayout(content_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(14);
    body->addWidget(header());
    body->addWidget(noticesCard());
    body->addWidget(divider(content_));
    body->addWidget(pairingSection());
    body->addWidget(clientsSection());
    body->addWidget(divider(content_));
    body->addWidget(settingsSection());
    body->addStretch(1);
    stack->addWidget(scroll_, 1);
    stack->addWidget(divider(frame_));
    footer_ = footer();
    stack->addWidget(footer_);
    setFixedWidth(kWidth);
    render();
}

void MenuPanel::applyFrameStyle() {
    // One style sheet for the frame and every client row, instead of one per row. Colours come
    // from the palette actually painted, so they hold in dark palettes too.
    const QColor window = palette().color(QPalette::Window);
    const QColor text = palette().color(QPalette::WindowText);
    const QColor row = Style::tint(window, text, 0.06);
    rowColor_ = row;
    const QColor notice = Style::tint(window, QColor(255, 204, 0), 0.14);
    frame_->setStyleSheet(
        QString("#panelFrame { background: %1; border: 1px solid %2; border-radius: %3px; }"
                "QFrame[clientRow=\"true\"] { background: %4; border-radius: 8px; }"
                "#noticesCard { background: %5; border-radius: 8px; }")
            .arg(window.name(), border_.name(), QString::number(rounded_ ? 12 : 0), row.name(),
                 notice.name()));
}

void MenuPanel::setRoundedCorners(bool rounded) {
    if (rounded == rounded_)
        return;
    rounded_ = rounded;
    applyFrameStyle();
}

void MenuPanel::setMaximumPanelHeight(int height) {
    if (height == maximumHeight_)
        return;
    maximumHeight_ = height;
    fittedHeight_ = 0;
    fitHeight();
}

QSize MenuPanel::sizeHint() const {
    return {kWidth, fittedHeight_ > 0 ? fittedHeight_ : QWidget::sizeHint().height()};
}

void MenuPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fitHeight();
}

void MenuPanel::fitHeight() {
    // Sizes are those of the style sheet's fonts and margins once polished.
    ensurePolished();
    // Rows shown or hidden since the last layout have only asked for one: laid out now, the height
    // measured is that of what the panel holds now, not of what it held.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QMargins margins = frame_->layout()->contentsMargins();
    const int spacing = frame_->layout()->spacing();
    const int inner = kWidth - margins.left() - margins.right() - 2;
    auto* body = content_->layout();
    const int contentHeight =
        body->hasHeightForWidth() ? body->heightForWidth(inner) : body->sizeHint().height();
    const int needed = margins.top() + contentHeight + spacing + 1 + spacing +
                       footer_->sizeHint().height() + margins.bottom() + 2;
    int limit = maximumHeight_;
    if (limit <= 0) {
        QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
        limit = on ? on->availableGeometry().height() : needed;
    }
    // Decided here, not by the scroll area: with the bar shown the wrapped texts grow taller, and
    // the area would keep a bar it no longer needs.
    const bool bar = needed > limit;
    scroll_->setVerticalScrollBarPolicy(bar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    // With the bar shown, the rows' marks keep clear of it.
    const int gap = bar ? kScrollBarGap : 0;
    if (content_->layout()->contentsMargins().right() != gap)
        content_->layout()->setContentsMargins(0, 0, gap, 0);
    // As tall as what it holds, at every render: rows that go leave no empty area behind, and
    // what is below them moves up with the footer, keeping its distance from it.
    const int height = std::min(needed, limit);
    if (height == fittedHeight_ && this->height() == height)
        return;
    fittedHeight_ = height;
    setFixedHeight(height);
}

void MenuPanel::render() {
    const auto& s = *state_;
    Style::setText(title_, Style::fromUtf8("Zelto · " + s.computerName));
    Style::setText(status_, Style::fromUtf8(s.statusLine()));
    Style::setText(reach_, Style::fromUtf8(s.reachability));
    Style::setTextColor(reach_, s.overlayOnline ? reachOnline_ : secondary_);
    setVisibleIfChanged(disconnect_, !s.clients.empty());
    statusDot_->setStatus(s.statusColor());

    setVisibleIfChanged(screenNotice_, !s.screenGranted);
    setVisibleIfChanged(inputNotice_, !s.inputGranted);
    setVisibleIfChanged(notices_, !(s.screenGranted && s.inputGranted));

    Style::setText(pin_, Style::fromUtf8(s.pin));
    // A PIN would pair with whatever holds the port: the status line says what holds it, and
    // the PIN's place what happens next and how to look.
    const bool pinUsable = s.pinUsable();
    setVisibleIfChanged(pin_, pinUsable);
    // While locked the note would invite a device that would be refused: the lock says why.
    setVisibleIfChanged(pinNote_, pinUsable && !s.pairingLock);
    setVisibleIfChanged(unencrypted_, pinUsable);
    if (!pinUsable)
        Style::setText(pinUnavailable_, Style::fromUtf8(MenuTexts::portWaitAdvice(s.portHolding)));
    setVisibleIfChanged(pinUnavailable_, !pinUsable);
    setVisibleIfChanged(renew_, pinUsable && !s.pinIsFixed);
    if (s.pairingLock)
        Style::setText(pairingLockText_, Style::fromUtf8(*s.pairingLock));
    setVisibleIfChanged(pairingLock_, pinUsable && s.pairingLock.has_value());
    if (s.pinWarning)
        Style::setText(pinWarning_, Style::fromUtf8(*s.pinWarning));
    setVisibleIfChanged(pinWarning_, pinUsable && s.pinWarning.has_value());
    renderClients();
    Style::setText(paired_, Style::fromUtf8(MenuTexts::pairedDevices(s.pairedCount)));
    setVisibleIfChanged(revoke_, s.pairedCount >= 1);

    if (magnify_->isChecked() != s.magnifyAsCommandScroll)
        magnify_->setChecked(s.magnifyAsCommandScroll);
    if (login_->isChecked() != s.startAtLogin)
        login_->setChecked(s.startAtLogin);
    const auto consoleLine = s.consoleLine();
    if (consoleLine)
        Style::setText(console_, Style::fromUtf8(*consoleLine));
    setVisibleIfChanged(console_, consoleLine.has_value());
    fitHeight();
}

void MenuPanel::renderClients() {
    // A panel fits a handful of rows; the rest are counted, so a crowd of devices neither makes
    // the panel taller than the screen nor costs widgets per device.
    const auto& all = state_->clients;
    const std::size_t shown = std::min(all.size(), kMaxClientRows);
    if (all.size() > shown)
        Style::setText(moreClients_, QString("and %1 more").arg(all.size() - shown));
    setVisibleIfChanged(moreClients_, all.size() > shown);
    while (rows_.size() < shown) {
        rows_.push_back(makeClientRow());
        // Before the count of the rest, which stays last.
        clientList_->insertWidget(clientList_->count() - 1, rows_.back().frame);
    }
    // Rows beyond the list are hidden and kept for the next device, not destroyed.
    const Date now = Date::now();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        auto& row = rows_[i];
        if (i < shown) {
            Style::setText(row.name, Style::fromUtf8(all[i].name));
            Style::setText(row.detail, Style::fromUtf8(MenuTexts::clientDetail(all[i], now)));
        }
        setVisibleIfChanged(row.frame, i < shown);
    }
    // Many devices leave a long tail of spare rows: give back all but a few.
    while (rows_.size() > shown + 4) {
        delete rows_.back().frame;
        rows_.pop_back();
    }
}

MenuPanel::ClientRow MenuPanel::makeClientRow() {
    ClientRow row;
    // Made where the list holds it, so it is never moved (and never loses its colours).
    row.frame = new QFrame(clientsBox_);
    row.frame->setObjectName(QString("client%1").arg(rows_.size()));
    row.frame->setProperty("clientRow", true);
    auto* line = new QHBoxLayout(row.frame);
    line->setContentsMargins(8, 8, 8, 8);
    line->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    // A long name or address is shortened with "…" and shown whole in its tooltip.
    row.name = strong(new Style::ElidedLabel(Qt::ElideRight, row.frame));
    row.name->setObjectName("clientName");
    texts->addWidget(row.name);
    row.detail = Style::asCaption(new Style::ElidedLabel(Qt::ElideRight, row.frame), -2);
    row.detail->setObjectName("clientDetail");
    texts->addWidget(row.detail);
    line->addLayout(texts, 1);
    auto* mark = Style::dot(StatusColor::green, 7, row.frame);
    mark->setObjectName("clientDot");
    mark->setToolTip("Connected");
    mark->setBackdrop(rowColor_);
    line->addWidget(mark);
    return row;
}

void MenuPanel::later(void (HostMenuState::*action)()) {
    QTimer::singleShot(0, this, [weak = std::weak_ptr(state_), action] {
        if (auto state = weak.lock())
            ((*state).*action)();
    });
}

QWidget* MenuPanel::header() {
    auto* box = new QWidget(content_);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* icon = new QLabel(box);
    icon->setPixmap(Style::appIcon().pixmap(28, 28));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    title_ = strong(new Style::ElidedLabel(Qt::ElideRight, box));
    title_->setObjectName("title");
    texts->addWidget(title_);
    status_ = Style::caption({}, -1, box);
    status_->setObjectName("statusLine");
    // A long status ("Port 47900 is in use by another program") wraps instead of being cut off.
    status_->setWordWrap(true);
    texts->addWidget(status_);
    reach_ = Style::caption({}, -2, box);
    reach_->setObjectName("reachability");
    reach_->setWordWrap(true);
    texts->addWidget(reach_);
    row->addLayout(texts, 1);
    // A filled circle with a cross, in the middle of the header's height: not a bare cross at its
    // top right, which reads as the close button of the window just above it.
    disconnect_ = new QToolButton(box);
    disconnect_->setObjectName("disconnectAll");
    disconnect_->setAutoRaise(true);
    disconnect_->setToolTip("Disconnect all devices");
    disconnect_->setAccessibleName("Disconnect all devices");
    const QColor mark = Style::readable(secondary_, palette().color(QPalette::Window),
                                        Style::kMinimumLineContrast + 0.2);
    QIcon crossed;
    for (const qreal ratio : {1.0, 2.0})
        crossed.addPixmap(Style::crossedCircle(mark, kDisconnectIconSize, ratio));
    disconnect_->setIcon(crossed);
    disconnect_->setIconSize(QSize(kDisconnectIconSize, kDisconnectIconSize));
    keepPlaceWhenHidden(disconnect_);
    QObject::connect(disconnect_, &QToolButton::clicked, this,
                     [this] { later(&HostMenuState::disconnectAll); });
    row->addWidget(disconnect_, 0, Qt::AlignVCenter);
    statusDot_ = Style::dot(StatusColor::waiting, 9, box);
    statusDot_->setObjectName("statusDot");
    row->addWidget(statusDot_, 0, Qt::AlignTop);
    return box;
}

QWidget* MenuPanel::noticesCard() {
    // Nothing here can be granted: screen capture and input control need what this desktop's
    // backend talks to (the X display and its XTEST extension, the compositor's services), so the
    // card only says which is missing.
    const DesktopTexts desktop = state_->backend().desktopTexts();
    notices_ = new QFrame(content_);
    notices_->setObjectName("noticesCard");
    auto* stack = new QVBoxLayout(notices_);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(10);
    const auto addNotice = [&](const char* title, const std::string& detail, const char* name) {
        auto* box = new QWidget(notices_);
        box->setObjectName(name);
        auto* texts = new QVBoxLayout(box);
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(1);
        texts->addWidget(strongLabel(title, box));
        auto* body = Style::caption(Style::fromUtf8(detail), -2, box);
        body->setWordWrap(true);
        texts->addWidget(body);
        stack->addWidget(box);
        return box;
    };
    screenNotice_ = addNotice("Screen capture unavailable", desktop.screenNotice, "screenRow");
    inputNotice_ = addNotice("Input control unavailable", desktop.inputNotice, "accessibilityRow");
    return notices_;
}

QWidget* MenuPanel::pairingSection() {
    auto* box = new QWidget(content_);
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->addWidget(Style::caption("Pairing PIN", -1, box));
    top->addStretch(1);
    renew_ = new QToolButton(box);
    renew_->setObjectName("regeneratePIN");
    renew_->setText("↻");
    renew_->setAutoRaise(true);
    renew_->setToolTip("Generate a new PIN");
    // Hidden for a PIN given at start (it cannot change), the row keeps its height.
    keepPlaceWhenHidden(renew_);
    QObject::connect(renew_, &QToolButton::clicked, this,
                     [this] { later(&HostMenuState::regeneratePIN); });
    top->addWidget(renew_);
    stack->addLayout(top);
    pin_ = new QLabel(box);
    pin_->setObjectName("pin");
    QFont mono("Monospace");
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(22);
    mono.setBold(true);
    pin_->setFont(mono);
    pin_->setAlignment(Qt::AlignHCenter);
    pin_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(pin_);
    pinUnavailable_ = new QLabel(box);
    pinUnavailable_->setObjectName("pinUnavailable");
    pinUnavailable_->setAlignment(Qt::AlignHCenter);
    pinUnavailable_->setWordWrap(true);
    pinUnavailable_->hide();
    stack->addWidget(pinUnavailable_);
    pinNote_ =
        Style::caption("Enter this on your phone or tablet the first time it pairs.", -2, box);
    pinNote_->setObjectName("pinNote");
    pinNote_->setAlignment(Qt::AlignHCenter);
    pinNote_->setWordWrap(true);
    stack->addWidget(pinNote_);
    unencrypted_ = Style::caption(MenuTexts::kUnencryptedNote, -2, box);
    unencrypted_->setObjectName("unencryptedNote");
    unencrypted_->setAlignment(Qt::AlignHCenter);
    unencrypted_->setWordWrap(true);
    stack->addWidget(unencrypted_);

    pairingLock_ = new QWidget(box);
    pairingLock_->setObjectName("pairingLock");
    auto* lock = new QVBoxLayout(pairingLock_);
    lock->setContentsMargins(0, 0, 0, 0);
    lock->setSpacing(4);
    pairingLockText_ = Style::caption({}, -1, pairingLock_);
    pairingLockText_->setObjectName("pairingLockText");
    pairingLockText_->setAlignment(Qt::AlignHCenter);
    pairingLockText_->setWordWrap(true);
    Style::setTextColor(pairingLockText_,
                        Style::textColor(StatusColor::red, palette().color(QPalette::Window)));
    lock->addWidget(pairingLockText_);
    allowPairing_ = new QPushButton(MenuTexts::kAllowPairingNow, pairingLock_);
    allowPairing_->setObjectName("allowPairingNow");
    QObject::connect(allowPairing_, &QPushButton::clicked, this,
                     [this] { later(&HostMenuState::allowPairingNow); });
    lock->addWidget(allowPairing_, 0, Qt::AlignHCenter);
    pairingLock_->hide();
    stack->addWidget(pairingLock_);

    pinWarning_ = Style::caption({}, -2, box);
    pinWarning_->setObjectName("pinWarning");
    pinWarning_->setAlignment(Qt::AlignHCenter);
    pinWarning_->setWordWrap(true);
    Style::setTextColor(pinWarning_,
                        Style::textColor(StatusColor::orange, palette().color(QPalette::Window)));
    pinWarning_->hide();
    stack->addWidget(pinWarning_);
    return box;
}

QWidget* MenuPanel::clientsSection() {
    auto* box = new QWidget(content_);
    clientsBox_ = box;
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    clientList_ = new QVBoxLayout;
    clientList_->setSpacing(6);
    moreClients_ = Style::caption({}, -2, box);
    moreClients_->setObjectName("moreClients");
    moreClients_->hide();
    clientList_->addWidget(moreClients_);
    stack->addLayout(clientList_);
    auto* bottom = new QHBoxLayout;
    paired_ = Style::caption({}, -2, box);
    paired_->setObjectName("pairedCount");
    bottom->addWidget(paired_);
    bottom->addStretch(1);
    revoke_ = smallButton("Revoke all", box);
    revoke_->setObjectName("revokeAll");
    // Against the face the style really paints, which is often lighter than the palette's
    // button colour.
    Style::setTextColor(revoke_, Style::buttonTextColor(Style::color(StatusColor::red), revoke_));
    QObject::connect(revoke_, &QPushButton::clicked, this,
                     [this] { later(&HostMenuState::revokeAll); });
    bottom->addWidget(revoke_);
    stack->addLayout(bottom);
    return box;
}

QWidget* MenuPanel::settingsSection() {
    auto* box = new QWidget(content_);
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    // The client's Command key arrives as Control, so pinch zoom becomes Control-scroll.
    magnify_ = new QCheckBox("Map pinch zoom to Ctrl-scroll", box);
    magnify_->setObjectName("magnify");
    Style::outlineCheckBox(magnify_);
    // The box shows the stored setting: a click flips what is stored, never what the box proposes.
    QObject::connect(magnify_, &QCheckBox::clicked, this, [this] {
        magnify_->setChecked(state_->magnifyAsCommandScroll);
        later(&HostMenuState::toggleMagnify);
    });
    stack->addWidget(magnify_);
    login_ = new QCheckBox("Start at login", box);
    login_->setObjectName("startAtLogin");
    Style::outlineCheckBox(login_);
    QObject::connect(login_, &QCheckBox::clicked, this, [this] {
        login_->setChecked(state_->startAtLogin);
        later(&HostMenuState::toggleStartAtLogin);
    });
    stack->addWidget(login_);
    console_ = Style::caption({}, -2, box);
    console_->setObjectName("consoleLine");
    stack->addWidget(console_);
    return box;
}

QWidget* MenuPanel::footer() {
    auto* box = new QWidget(frame_);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    auto* setup = smallButton("Setup && Connectivity…", box);
    setup->setObjectName("openSetup");
    QObject::connect(setup, &QPushButton::clicked, this,
                     [this] { later(&HostMenuState::openSetup); });
    row->addWidget(setup);
    row->addStretch(1);
    auto* quit = smallButton("Quit", box);
    quit->setObjectName("quit");
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    QObject::connect(quit, &QPushButton::clicked, this, [this] { later(&HostMenuState::quit); });
    row->addWidget(quit);
    return box;
}

} // namespace zelto
