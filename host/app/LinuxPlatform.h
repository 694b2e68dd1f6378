#pragma once
// The Linux facilities the runtime is given: the console user from logind, DNS-SD through the
// Avahi daemon, the machine's identity from the usual files, and desktop-entry launching.
#include "host/runtime/HostRuntime.h"

namespace zelto {

HostRuntime::Platform linuxPlatform();

// The real Linux services the runtime builds in place of its stand-ins. One factory per service;
// a factory left empty keeps the runtime's stand-in for a host without that facility.
HostRuntime::Factories linuxFactories(const HostCoreConfig& config);

} // namespace zelto
