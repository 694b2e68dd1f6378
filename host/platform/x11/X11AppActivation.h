#pragma once
// A running application brought forward through the X window manager (EWMH activation of its
// most recent ordinary window), on a connection of its own to $DISPLAY: the whole desktop's
// applications in an X11 session, Xwayland's in a Wayland session. X gives no activation token.
//
// Threads: any (see AppActivation).
#include <memory>
#include <string>

#include "host/platform/AppActivation.h"

namespace zelto {

class X11WindowControl;

class X11AppActivation final : public AppActivation {
public:
    X11AppActivation();
    bool bringForward(const std::string& appID) override;
    std::string activationToken(const std::string&) override { return {}; }

private:
    const std::shared_ptr<X11WindowControl> windows_;
};

} // namespace zelto
