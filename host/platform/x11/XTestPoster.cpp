/*
 * Turns the shared PostingRules into XTEST requests on a connection of the poster's own. post()
 * hands each event to rules_, which calls back into the Mechanism overrides (moveTo, sendButton,
 * sendKey, scroll, typeCharacter). finish() then flushes, drains incoming events and marks the
 * poster unavailable on a connection error. Typing goes through the XKeyboardMapping built in the
 * constructor; settle() and the destructor undo its remaps.
 */
#include "host/platform/x11/XTestPoster.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "host/platform/linux/XKeyTable.h"
#include "host/platform/x11/XKeyboardMapping.h"

namespace zelto {

namespace {

std::int16_t coordinate(double v) {
    const double r = std::round(v);
    // The value is rounded, then clamped to the 16-bit range of X coordinates, e.g. 40000.7 gives
    // 32767.
    return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

} // namespace

XTestPoster::XTestPoster(const char* display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display, &screenNumber);
    // On each early return available_ stays false, so every posting call does nothing. The
    // connection is still closed by the destructor.
    if (xcb_connection_has_error(connection_))
        return;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
    if (!xtest || !xtest->present)
        return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // The screen number parsed from the display name picks which root window receives the pointer
    // motion.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return;
    root_ = it.data->root;
    mapping_ = std::make_unique<XKeyboardMapping>(connection_);
    available_ = true;
}

XTestPoster::~XTestPoster() {
    if (available_) {
        // Held keys and buttons are released and remaps undone while the connection still works,
        // because remaps outlive the connection.
        rules_.releaseAll();
        mapping_->restore();
        // The server acts on the last requests before the connection goes.
        sync();
    }
    mapping_.reset();
    if (connection_)
        xcb_disconnect(connection_);
}

bool XTestPoster::isAvailable() {
    return available_;
}

void XTestPoster::post(const SyntheticEvent& e) {
    if (!available_)
        return;
    rules_.post(e);
    finish();
}

void XTestPoster::fake(std::uint8_t type, std::uint8_t detail) {
    // Keys and buttons carry no window or position; they go with the pointer's current place.
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void XTestPoster::moveTo(double x, double y) {
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, coordinate(x),
                        coordinate(y), 0);
}

std::uint32_t XTestPoster::buttonFor(std::uint32_t clientButton) const {
    switch (clientButton) {
    case 0:
        return 1;
    case 1:
        return 3;
    default:
        return 2;
    }
}

void XTestPoster::sendButton(std::uint32_t button, bool down) {
    fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button));
}

std::optional<std::uint32_t> XTestPoster::keyFor(std::uint16_t virtualKey) const {
    if (const auto keycode = xKeycodeForVirtualKey(virtualKey))
        return *keycode;
    return std::nullopt;
}

void XTestPoster::sendKey(std::uint32_t key, bool down) {
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(key));
}

void XTestPoster::tapKey(std::uint8_t keycode, bool shift) {
    // Shift is added only when the rules do not already hold it, so a Shift the client pressed is
    // not released here.
    const bool pressShift = shift && !rules_.holds(XModifierKeycode::leftShift);
    if (pressShift)
        fake(XCB_KEY_PRESS, XModifierKeycode::leftShift);
    rules_.tap(keycode);
    if (pressShift)
        fake(XCB_KEY_RELEASE, XModifierKeycode::leftShift);
}

void XTestPoster::scroll(const SyntheticEvent& e) {
    auto clicks = [&](std::int32_t value, std::int64_t& pending) -> std::int64_t {
        if (e.units == ScrollUnit::line)
            return value;
        // A change of direction starts afresh rather than first paying back the remainder.
        if ((pending > 0 && value < 0) || (pending < 0 && value > 0))
            pending = 0;
        pending += value;
        // Division truncates toward zero and the rest stays pending. For example, 20 pixels give 1
        // click with 5 left over; a later -4 first resets pending to 0, then leaves -4 with no
        // click.
        const std::int64_t whole = pending / kPixelsPerClick;
        pending -= whole * kPixelsPerClick;
        return whole;
    };
    const std::int64_t vertical = clicks(e.wheel1, pixels1_);
    const std::int64_t horizontal = e.wheelCount >= 2 ? clicks(e.wheel2, pixels2_) : 0;
    // With no whole click there is no pointer motion either, because aim() is skipped.
    if (vertical == 0 && horizontal == 0)
        return;
    rules_.aim(e);
    auto wheel = [&](std::int64_t count, std::uint8_t positive, std::uint8_t negative) {
        const std::uint8_t button = count > 0 ? positive : negative;
        // Clicks beyond kMaxClicks are dropped; they are not carried to the next event.
        const std::int64_t n = std::min<std::int64_t>(std::llabs(count), kMaxClicks);
        for (std::int64_t i = 0; i < n; ++i) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
        }
    };
    wheel(vertical, 4, 5);   // up, down
    wheel(horizontal, 6, 7); // left, right
}

bool XTestPoster::readyToType() {
    // The mapping is read again before each text, so find() sees other clients' changes and lost
    // loans are forgotten.
    return mapping_->refresh();
}

void XTestPoster::typeCharacter(char32_t cp) {
    const std::uint32_t keysym = XKeyboardMapping::keysymForCodePoint(cp);
    if (const auto key = mapping_->find(keysym)) {
        tapKey(key->keycode, key->shift);
        return;
    }
    // A remapped keycode has the keysym on both levels, so no Shift is needed. With no spare
    // keycode the character is not typed.
    if (const auto keycode = mapping_->remap(keysym))
        tapKey(*keycode, false);
}

void XTestPoster::settle() {
    // With no loans outstanding there is nothing to put back and nothing to flush.
    if (!available_ || !mapping_->hasRemaps())
        return;
    mapping_->restore();
    finish();
}

void XTestPoster::sync() {
    if (!available_)
        return;
    // GetInputFocus is only a round trip. Its reply, once it arrives, shows the server has
    // processed every earlier request.
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    finish();
}

void XTestPoster::finish() {
    xcb_flush(connection_);
    // Errors and notifications sent to this connection are not used; drop them so they do not
    // pile up.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
        free(event);
    // Once the connection has failed, isAvailable() reports false and later posts are ignored.
    if (xcb_connection_has_error(connection_))
        available_ = false;
}

} // namespace zelto
