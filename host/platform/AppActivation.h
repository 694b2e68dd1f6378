#pragma once
// How one desktop brings a running application forward for a client's `launchApp`, and what a
// program started for it is handed so that its window may take the front. Made by the desktop
// family (Desktop::makeAppActivation): X11's window manager, kwin's scripting, sway's IPC, or on
// GNOME, where no window list is offered, a start again with an activation token of mutter's.
//
// Threads: any; each call may ask the desktop's servers and wait for their answer.
#include <string>

namespace zelto {

class AppActivation {
public:
    virtual ~AppActivation() = default;
    // Brings forward the running application whose windows carry `appID` (a Wayland app_id or
    // an X11 window class, as the host state lists applications): its most recent window becomes
    // the active one. False when this desktop sees no window of it.
    virtual bool bringForward(const std::string& appID) = 0;
    // A token of the compositor's for a program started now for `appID`, handed to it as
    // XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID (and in the platform data of a D-Bus
    // activation); "" where this desktop gives none.
    virtual std::string activationToken(const std::string& appID) = 0;
};

} // namespace zelto
