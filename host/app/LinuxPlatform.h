#pragma once
// The Linux facilities the runtime is given: the console user from logind, DNS-SD through the
// Avahi daemon, the machine's identity from the usual files, and desktop-entry launching.
#include <memory>

#include "host/app/ClientActivations.h"
#include "host/base/MainExecutor.h"
#include "host/runtime/HostRuntime.h"

namespace zelto {

// What the launcher brings forward for a client is recorded in `activations` (absent: nowhere).
HostRuntime::Platform linuxPlatform(std::shared_ptr<ClientActivations> activations = nullptr);

// The real Linux services the runtime builds in place of its stand-ins, the desktop's from the
// family chosen for this session (linuxDesktop()). One factory per service;
// a factory left empty keeps the runtime's stand-in for a host without that facility. Work the
// services hand to the main thread goes to `mainThread` (absent: it runs where it is posted); the
// windows the streams activate are recorded in `activations` (absent: nowhere).
HostRuntime::Factories linuxFactories(std::shared_ptr<MainExecutor> mainThread = nullptr,
                                      std::shared_ptr<ClientActivations> activations = nullptr);

} // namespace zelto
