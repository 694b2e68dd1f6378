#include "host/platform/wayland/WaylandEventPoster.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/base/Guarded.h"
#include "host/base/Log.h"
#include "host/platform/linux/XKeyTable.h"

namespace zelto {

namespace {

// Evdev codes are X keycodes less 8 (the X server's evdev numbering adds 8).
constexpr std::uint32_t evdev(std::uint8_t xKeycode) {
    return xKeycode - 8u;
}

// Smooth scroll from a finger on a touch surface: what pixel distances are.
constexpr std::uint32_t kAxisSourceFinger = 1u << 2;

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

WaylandEventPoster::WaylandEventPoster(Opener opener) : opener_(std::move(opener)) {
    LockGuard lock(mutex_);
    ensureSession();
}

WaylandEventPoster::~WaylandEventPoster() {
    LockGuard lock(mutex_);
    if (session_ && !session_->stale()) {
        rules_.releaseAll();
        session_->sync();
    }
}

bool WaylandEventPoster::ensureSession() {
    if (session_ && !session_->stale())
        return true;
    if (session_) {
        // Keys and buttons held in a session that ended are up with it.
        rules_.releaseAll();
        session_.reset();
    }
    rules_.forget();
    const auto now = std::chrono::steady_clock::now();
    if (failedBefore_ && now - lastFailure_ < kRetryInterval)
        return false;
    try {
        session_ = opener_();
        failedBefore_ = false;
        // The compositor drops a new session's first key: a tap of a key that types nothing and
        // is no modifier (so sticky keys latch nothing) takes that place, and its answer is
        // awaited so the client's first key comes after it.
        rules_.tap(kWarmUpKey);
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

bool WaylandEventPoster::isAvailable() {
    LockGuard lock(mutex_);
    return ensureSession();
}

void WaylandEventPoster::sync() {
    LockGuard lock(mutex_);
    if (session_)
        session_->sync();
}

void WaylandEventPoster::post(const SyntheticEvent& e) {
    LockGuard lock(mutex_);
    if (!ensureSession())
        return;
    rules_.post(e);
}

void WaylandEventPoster::moveTo(double x, double y) {
    const auto& displays = session_->displays();
    const ConnectorDisplay* d = displayForPoint(displays, x, y);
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

std::uint32_t WaylandEventPoster::buttonFor(std::uint32_t clientButton) const {
    return static_cast<std::uint32_t>(evdevButtonForClientButton(clientButton));
}

void WaylandEventPoster::sendButton(std::uint32_t button, bool down) {
    session_->pointerButton(static_cast<std::int32_t>(button), down);
}

std::optional<std::uint32_t> WaylandEventPoster::keyFor(std::uint16_t virtualKey) const {
    return evdevKeyForVirtualKey(virtualKey);
}

void WaylandEventPoster::sendKey(std::uint32_t key, bool down) {
    session_->keyboardKeycode(key, down);
}

void WaylandEventPoster::scroll(const SyntheticEvent& e) {
    // The client's wheel values are positive up and left; the compositor's are positive down
    // and right.
    const std::int32_t vertical = e.wheel1;
    const std::int32_t horizontal = e.wheelCount >= 2 ? e.wheel2 : 0;
    if (vertical == 0 && horizontal == 0)
        return;
    rules_.aim(e);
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

void WaylandEventPoster::typeCharacter(char32_t codePoint) {
    const std::uint32_t keysym = keysymForCodePoint(codePoint);
    session_->keyboardKeysym(keysym, true);
    session_->keyboardKeysym(keysym, false);
}

} // namespace zelto
