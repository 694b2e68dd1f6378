#pragma once
// Display control on an X server: the screen saver extension's suspend keeps the screen saver
// and DPMS from starting while keep-awake is on, a forced screen saver (plus DPMS off where the
// server has DPMS) blanks the displays, a reset wakes them, and a failed keyboard grab shows that
// another program holds the keyboard.
//
// Holds its own connection, opened on first use and reopened when the server went away, because
// a suspension lasts only as long as the connection that asked for it.
//
// Threads: any thread; calls are serialised by one lock, which guards the connection and the
// suspension.
#include <string>

#include "host/base/Guarded.h"
#include "host/platform/DisplayControl.h"

struct xcb_connection_t;

namespace zelto {

class X11DisplayControl final : public DisplayControl {
public:
    // `display`: an X display name; empty means $DISPLAY.
    explicit X11DisplayControl(std::string display = {});
    ~X11DisplayControl() override;

    X11DisplayControl(const X11DisplayControl&) = delete;
    X11DisplayControl& operator=(const X11DisplayControl&) = delete;

    void suspendScreenSaver(bool suspend) override;
    void sleepDisplays() override;
    void wakeDisplays() override;
    bool keyboardGrabbedElsewhere() override;

private:
    // The live connection, or nullptr without a display.
    xcb_connection_t* connection() ZELTO_REQUIRES(mutex_);
    bool hasDpms(xcb_connection_t* c);

    const std::string display_;
    Mutex mutex_;
    xcb_connection_t* connection_ ZELTO_GUARDED_BY(mutex_) = nullptr;
    bool suspended_ ZELTO_GUARDED_BY(mutex_) = false;
};

} // namespace zelto
