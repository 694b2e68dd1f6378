/*
 * Drives the X server's screen saver, DPMS and keyboard grab through one connection that
 * connection() opens on first use under the mutex, reopening it once it has failed and reapplying
 * any suspension in force. Every public call takes the lock, fetches that connection and does
 * nothing, or answers false, when there is no display. Its requests are checked or answered before
 * the call returns, so they have reached the server by then.
 */
#include "host/platform/x11/X11DisplayControl.h"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "host/base/Guarded.h"

namespace zelto {

X11DisplayControl::X11DisplayControl(std::string display) : display_(std::move(display)) {}

X11DisplayControl::~X11DisplayControl() {
    if (connection_)
        xcb_disconnect(connection_);
}

xcb_connection_t* X11DisplayControl::connection() {
    // An xcb connection that has reported an error stays broken, so it is dropped and a new one is
    // opened.
    if (connection_ && xcb_connection_has_error(connection_) == 0)
        return connection_;
    if (connection_) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
    }
    const char* name = display_.empty() ? nullptr : display_.c_str();
    // With no name given and $DISPLAY unset, no connection is tried and callers get nullptr.
    if (!name && std::getenv("DISPLAY") == nullptr)
        return nullptr;
    xcb_connection_t* c = xcb_connect(name, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        // xcb_connect returns an object even when it fails, and that object still has to be freed.
        xcb_disconnect(c);
        return nullptr;
    }
    connection_ = c;
    // A fresh connection carries no suspension: ask again for the one in force.
    if (suspended_) {
        xcb_screensaver_suspend(c, 1);
        xcb_flush(c);
    }
    return c;
}

bool X11DisplayControl::hasDpms(xcb_connection_t* c) {
    // DPMS counts only when the extension is present and the server says the displays are capable;
    // a missing reply counts as not capable.
    const auto* ext = xcb_get_extension_data(c, &xcb_dpms_id);
    if (ext == nullptr || !ext->present)
        return false;
    auto* reply = xcb_dpms_capable_reply(c, xcb_dpms_capable(c), nullptr);
    const bool capable = reply != nullptr && reply->capable != 0;
    std::free(reply);
    return capable;
}

void X11DisplayControl::suspendScreenSaver(bool suspend) {
    LockGuard lock(mutex_);
    // Recorded before connecting, so a connection opened by this very call, or by any later
    // reconnect, asks for it again.
    suspended_ = suspend;
    xcb_connection_t* c = connection();
    if (!c)
        return;
    const auto* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
    if (ext == nullptr || !ext->present)
        return;
    // Checked, so a server that refuses is noticed here rather than on a later request.
    auto cookie = xcb_screensaver_suspend_checked(c, suspend ? 1 : 0);
    std::free(xcb_request_check(c, cookie));
}

void X11DisplayControl::sleepDisplays() {
    LockGuard lock(mutex_);
    xcb_connection_t* c = connection();
    if (!c)
        return;
    // The screen saver blanks first; DPMS off then powers the displays down, but only where the
    // server has DPMS.
    std::free(xcb_request_check(c, xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_ACTIVE)));
    if (hasDpms(c))
        std::free(xcb_request_check(c, xcb_dpms_force_level_checked(c, XCB_DPMS_DPMS_MODE_OFF)));
}

void X11DisplayControl::wakeDisplays() {
    LockGuard lock(mutex_);
    xcb_connection_t* c = connection();
    if (!c)
        return;
    // The reverse of sleepDisplays: power comes back first, then the reset ends the forced screen
    // saver.
    if (hasDpms(c))
        std::free(xcb_request_check(c, xcb_dpms_force_level_checked(c, XCB_DPMS_DPMS_MODE_ON)));
    std::free(xcb_request_check(c, xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_RESET)));
}

bool X11DisplayControl::keyboardGrabbedElsewhere() {
    LockGuard lock(mutex_);
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (screen == nullptr)
        return false;
    // The probe grabs the keyboard on the root window with owner_events off and asynchronous
    // modes; only the status matters.
    auto* reply =
        xcb_grab_keyboard_reply(c,
                                xcb_grab_keyboard(c, 0, screen->root, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr);
    if (reply == nullptr)
        return false;
    const auto status = reply->status;
    std::free(reply);
    if (status == XCB_GRAB_STATUS_SUCCESS) {
        // Ours only for the probe: give it straight back, and wait until the server has, so an
        // application grabbing right after the probe does not find the keyboard taken.
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return false;
    }
    // Other statuses, such as an invalid time or an unviewable window, are not read as another
    // program's grab.
    return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
}

} // namespace zelto
