#pragma once
// An activation token of the compositor's (xdg-activation-v1) for a program about to be started,
// asked for on a Wayland connection of its own. The host has no focused surface and no input
// serial of its own to give with the request, so the compositor decides what the token may do:
// mutter lets a window activated with such a token only ask for attention.
//
// Threads: any; one connection and at most a few roundtrips per call.
#include <string>

namespace zelto {

// The token for a program whose windows will carry `appID` ("" leaves the app id unsaid); ""
// without a compositor or where it offers no xdg_activation_v1.
std::string requestActivationToken(const std::string& appID);

} // namespace zelto
