#include "host/platform/gnome/GnomeEventPoster.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/base/Log.h"
#include "host/platform/gnome/GnomeScreenContent.h"
#include "host/platform/gnome/MutterSession.h"
#include "host/platform/linux/XKeyTable.h"

namespace zelto {

namespace {

// Evdev codes are X keycodes less 8 (the X server's evdev numbering adds 8).
constexpr std::uint32_t evdev(std::uint8_t xKeycode) {
    return xKeycode - 8u;
}

struct FlagKeys {
    std::uint64_t flags;
    std::uint32_t left;
    std::uint32_t right;
};
constexpr FlagKeys kFlagKeys[] = {
    {EventFlags::shift, evdev(XModifierKeycode::leftShift), evdev(XModifierKeycode::rightShift)},
    {EventFlags::control | EventFlags::command, evdev(XModifierKeycode::leftControl),
     evdev(XModifierKeycode::rightControl)},
    {EventFlags::alternate, evdev(XModifierKeycode::leftAlt), evdev(XModifierKeycode::rightAlt)},
};

bool isModifierKey(std::uint32_t key) {
    return std::any_of(std::begin(kFlagKeys), std::end(kFlagKeys),
                       [key](const FlagKeys& f) { return key == f.left || key == f.right; });
}

bool isMouse(SyntheticEventType t) {
    using T = SyntheticEventType;
    switch (t) {
    case T::leftMouseDown:
    case T::leftMouseUp:
    case T::rightMouseDown:
    case T::rightMouseUp:
    case T::mouseMoved:
    case T::leftMouseDragged:
    case T::rightMouseDragged:
    case T::otherMouseDown:
    case T::otherMouseUp:
    case T::otherMouseDragged:
        return true;
    default:
        return false;
    }
}

// Smooth scroll from a finger on a touch surface: what pixel distances are.
constexpr std::uint32_t kAxisSourceFinger = 1u << 2;

// The compositor's session with every monitor recorded, and the displays its streams show.
class MutterInputSession final : public RemoteInputSession {
public:
    MutterInputSession() {
        displays_ = GnomeScreenContent::readDisplays();
        std::vector<std::string> connectors;
        for (const auto& d : displays_)
            connectors.push_back(d.connector);
        session_ = MutterSession::start(connectors, MutterSession::Cursor::hidden);
        monitorChanges_ = session_->monitorChanges();
    }
    const std::vector<GnomeDisplay>& displays() const override { return displays_; }
    bool stale() const override {
        return !session_->endReason().empty() || session_->monitorChanges() != monitorChanges_;
    }
    void pointerMotion(std::size_t stream, double x, double y) override {
        session_->pointerMotion(stream, x, y);
    }
    void pointerButton(std::int32_t button, bool pressed) override {
        session_->pointerButton(button, pressed);
    }
    void pointerAxis(double dx, double dy, std::uint32_t flags) override {
        session_->pointerAxis(dx, dy, flags);
    }
    void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override {
        session_->pointerAxisDiscrete(axis, steps);
    }
    void keyboardKeycode(std::uint32_t key, bool pressed) override {
        session_->keyboardKeycode(key, pressed);
    }
    void keyboardKeysym(std::uint32_t keysym, bool pressed) override {
        session_->keyboardKeysym(keysym, pressed);
    }
    void sync() override { session_->sync(); }

private:
    std::vector<GnomeDisplay> displays_;
    std::unique_ptr<MutterSession> session_;
    std::uint64_t monitorChanges_ = 0;
};

} // namespace

std::uint32_t keysymForCodePoint(char32_t codePoint) {
    // The compositor types only keysyms its keymap holds, and keymaps hold the classic keysyms
    // (EuroSign 0x20ac) rather than the Unicode form of the same character (0x10020ac).
    const std::uint32_t keysym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(codePoint));
    return keysym != XKB_KEY_NoSymbol ? keysym
                                      : 0x01000000u | static_cast<std::uint32_t>(codePoint);
}

std::int32_t evdevButtonForClientButton(std::uint32_t button) {
    // BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK, BTN_TASK.
    constexpr std::int32_t kButtons[] = {0x110, 0x111, 0x112, 0x113, 0x114, 0x115, 0x116, 0x117};
    return button < std::size(kButtons) ? kButtons[button] : 0x112;
}

std::optional<std::uint32_t> evdevKeyForVirtualKey(std::uint16_t virtualKey) {
    const auto x = xKeycodeForVirtualKey(virtualKey);
    if (!x || *x < 8)
        return std::nullopt;
    return evdev(*x);
}

GnomeEventPoster::GnomeEventPoster()
    : GnomeEventPoster([] { return std::make_unique<MutterInputSession>(); }) {}

GnomeEventPoster::GnomeEventPoster(Opener opener) : opener_(std::move(opener)) {
    std::lock_guard lock(mutex_);
    ensureSession();
}

GnomeEventPoster::~GnomeEventPoster() {
    std::lock_guard lock(mutex_);
    if (session_ && !session_->stale()) {
        releaseAll();
        session_->sync();
    }
}

bool GnomeEventPoster::ensureSession() {
    if (session_ && !session_->stale())
        return true;
    if (session_) {
        // Keys and buttons held in a session that ended are up with it.
        releaseAll();
        session_.reset();
    }
    heldKeys_.clear();
    heldButtons_.clear();
    const auto now = std::chrono::steady_clock::now();
    if (failedBefore_ && now - lastFailure_ < kRetryInterval)
        return false;
    try {
        session_ = opener_();
        failedBefore_ = false;
        // The compositor drops a new session's first key: a tap of a key that types nothing and
        // is no modifier (so sticky keys latch nothing) takes that place, and its answer is
        // awaited so the client's first key comes after it.
        session_->keyboardKeycode(kWarmUpKey, true);
        session_->keyboardKeycode(kWarmUpKey, false);
        session_->sync();
        return true;
    } catch (const std::exception& e) {
        if (!failedBefore_)
            Log::input.info("remote-desktop input unavailable: %s", e.what());
        failedBefore_ = true;
        lastFailure_ = now;
        session_.reset();
        return false;
    }
}

bool GnomeEventPoster::isAvailable() {
    std::lock_guard lock(mutex_);
    return ensureSession();
}

void GnomeEventPoster::sync() {
    std::lock_guard lock(mutex_);
    if (session_)
        session_->sync();
}

void GnomeEventPoster::post(const SyntheticEvent& e) {
    std::lock_guard lock(mutex_);
    if (!ensureSession())
        return;
    using T = SyntheticEventType;
    eventFlags_ = e.flags;
    flagsApplied_ = false;
    if (isMouse(e.type))
        postMouse(e);
    else if (e.type == T::scrollWheel)
        postScroll(e);
    else if (e.type == T::keyDown || e.type == T::keyUp)
        postKey(e);
    releaseFlagKeys();
}

void GnomeEventPoster::pressFlagKeys() {
    if (flagsApplied_)
        return;
    flagsApplied_ = true;
    for (const auto& f : kFlagKeys) {
        if (!(eventFlags_ & f.flags) || heldKeys_.count(f.left) || heldKeys_.count(f.right))
            continue;
        session_->keyboardKeycode(f.left, true);
        flagKeys_.push_back(f.left);
    }
}

void GnomeEventPoster::releaseFlagKeys() {
    for (auto it = flagKeys_.rbegin(); it != flagKeys_.rend(); ++it)
        session_->keyboardKeycode(*it, false);
    flagKeys_.clear();
}

void GnomeEventPoster::moveTo(double x, double y) {
    const auto& displays = session_->displays();
    const GnomeDisplay* d = displayForPoint(displays, x, y);
    if (!d)
        return;
    const Rect& b = d->display.bounds;
    // Inside the display's own pixels: a point beyond every display goes to the nearest edge.
    const double px = std::clamp((x - b.x) * d->display.scale, 0.0,
                                 static_cast<double>(d->display.pixelWidth - 1));
    const double py = std::clamp((y - b.y) * d->display.scale, 0.0,
                                 static_cast<double>(d->display.pixelHeight - 1));
    session_->pointerMotion(static_cast<std::size_t>(d - displays.data()), px, py);
}

void GnomeEventPoster::postMouse(const SyntheticEvent& e) {
    using T = SyntheticEventType;
    pressFlagKeys();
    moveTo(e.x, e.y);
    const std::int32_t button = evdevButtonForClientButton(e.button);
    switch (e.type) {
    case T::leftMouseDown:
    case T::rightMouseDown:
    case T::otherMouseDown:
        session_->pointerButton(button, true);
        heldButtons_.insert(button);
        break;
    case T::leftMouseUp:
    case T::rightMouseUp:
    case T::otherMouseUp:
        if (heldButtons_.erase(button))
            session_->pointerButton(button, false);
        break;
    default:
        break; // moves and drags: the motion is all
    }
}

void GnomeEventPoster::postScroll(const SyntheticEvent& e) {
    // The client's wheel values are positive up and left; the compositor's are positive down
    // and right.
    const std::int32_t vertical = e.wheel1;
    const std::int32_t horizontal = e.wheelCount >= 2 ? e.wheel2 : 0;
    if (vertical == 0 && horizontal == 0)
        return;
    pressFlagKeys();
    moveTo(e.x, e.y);
    if (e.units == ScrollUnit::pixel) {
        session_->pointerAxis(static_cast<double>(-horizontal), static_cast<double>(-vertical),
                              kAxisSourceFinger);
        return;
    }
    auto steps = [](std::int32_t value) { return -std::clamp(value, -kMaxClicks, kMaxClicks); };
    if (vertical != 0)
        session_->pointerAxisDiscrete(0, steps(vertical));
    if (horizontal != 0)
        session_->pointerAxisDiscrete(1, steps(horizontal));
}

void GnomeEventPoster::postKey(const SyntheticEvent& e) {
    const bool down = e.type == SyntheticEventType::keyDown;
    if (!e.text.empty()) {
        if (down)
            typeText(e.text);
        return;
    }
    const auto key = evdevKeyForVirtualKey(e.keyCode);
    if (!key || (!down && !heldKeys_.count(*key)))
        return;
    pressFlagKeys();
    if (!down) {
        session_->keyboardKeycode(*key, false);
        heldKeys_.erase(*key);
        return;
    }
    const auto pressedForFlags = std::find(flagKeys_.begin(), flagKeys_.end(), *key);
    if (pressedForFlags != flagKeys_.end()) {
        flagKeys_.erase(pressedForFlags);
        heldKeys_.insert(*key);
    } else if (!(isModifierKey(*key) && heldKeys_.count(*key))) {
        session_->keyboardKeycode(*key, true);
        heldKeys_.insert(*key);
    }
}

void GnomeEventPoster::tapKey(std::uint32_t key) {
    session_->keyboardKeycode(key, true);
    session_->keyboardKeycode(key, false);
}

void GnomeEventPoster::typeText(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        const char32_t previous = lastTyped_;
        lastTyped_ = cp;
        // Line breaks and tabs are keys on this desktop; a CR LF pair is one Return.
        if (cp == U'\n' || cp == U'\r') {
            if (!(cp == U'\n' && previous == U'\r'))
                tapKey(kReturn);
            continue;
        }
        if (cp == U'\t') {
            tapKey(kTab);
            continue;
        }
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || (cp >= 0xD800 && cp <= 0xDFFF))
            continue;
        const std::uint32_t keysym = keysymForCodePoint(cp);
        session_->keyboardKeysym(keysym, true);
        session_->keyboardKeysym(keysym, false);
    }
}

void GnomeEventPoster::releaseAll() {
    releaseFlagKeys();
    for (auto button : heldButtons_)
        session_->pointerButton(button, false);
    heldButtons_.clear();
    for (auto key : heldKeys_)
        session_->keyboardKeycode(key, false);
    heldKeys_.clear();
}

} // namespace zelto
