#pragma once
// The Linux facilities the runtime is given: the console user from logind, DNS-SD through the
// Avahi daemon, the machine's identity from the usual files, and desktop-entry launching.
#include "host/runtime/HostRuntime.h"

namespace zelto {

HostRuntime::Platform linuxPlatform();

} // namespace zelto
