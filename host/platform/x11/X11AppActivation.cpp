/*
 * Brings an application forward by asking an X11WindowControl, made once at construction, to
 * activate it by its id.
 */
#include "host/platform/x11/X11AppActivation.h"

#include "host/platform/x11/X11WindowControl.h"

namespace zelto {

X11AppActivation::X11AppActivation() : windows_(X11WindowControl::forDisplay({})) {}

bool X11AppActivation::bringForward(const std::string& appID) {
    return windows_->activateApplication(appID);
}

} // namespace zelto
