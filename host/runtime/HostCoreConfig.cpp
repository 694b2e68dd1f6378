/*
 * Defines the desktop application's preset: the session port, every switch on, and no fixed PIN or
 * data folder override.
 */
#include "host/runtime/HostCoreConfig.h"

#include "kit/protocol/WireProtocol.h"

namespace zelto {

const HostCoreConfig HostCoreConfig::desktopApplication{
    .port = WireProtocol::kSessionPort,
    .fixedPIN = std::nullopt,
    .trustStoreDirectory = std::nullopt,
    .advertiseBonjour = true,
    .enableRelay = true,
    .enableBackgroundServices = true,
    .multiUserPortHandoff = true,
    .enableTerminalBridge = true,
};

} // namespace zelto
