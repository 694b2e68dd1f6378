#pragma once
// The display server's side of the system commands: keeping the screen saver from starting,
// blanking and waking the displays, and telling whether some program holds the keyboard (a
// password prompt or lock screen reading keys on its own). Backed by X11 on Linux.
//
// Threads: calls are synchronous and safe from any thread (the system commands' queue, the
// connections' queues); the implementations serialise them with a lock of their own. Without a
// display every call does nothing and reports false.
namespace zelto {

class DisplayControl {
public:
    virtual ~DisplayControl() = default;

    // While suspended, the screen saver and display power saving do not start on their own.
    virtual void suspendScreenSaver(bool suspend) = 0;
    // Blanks the displays now (screen saver on, power saving off where the server has it).
    virtual void sleepDisplays() = 0;
    // Ends a blank screen as user activity would.
    virtual void wakeDisplays() = 0;
    // Whether another program holds the keyboard grab.
    virtual bool keyboardGrabbedElsewhere() = 0;
};

} // namespace zelto
