#include "host/runtime/HostCoreConfig.h"

namespace zelto {

const HostCoreConfig HostCoreConfig::menuBar{
    .port = 47900,
    .fixedPIN = std::nullopt,
    .trustStoreDirectory = std::nullopt,
    .advertiseBonjour = true,
    .enableRelay = true,
    .enableBackgroundServices = true,
    .multiUserPortHandoff = true,
    .enableTerminalBridge = true,
};

} // namespace zelto
