#include "host/app/LinuxPlatform.h"

#include <memory>

#include "host/platform/linux/AvahiAdvertiser.h"
#include "host/platform/linux/LinuxHostIdentity.h"
#include "host/platform/linux/LogindConsoleUser.h"
#include "host/runtime/AppLauncher.h"

namespace zelto {

HostRuntime::Platform linuxPlatform() {
    HostRuntime::Platform platform;
    platform.consoleUser = std::make_shared<LogindConsoleUser>();
    platform.advertiser = std::make_shared<AvahiAdvertiser>();
    platform.identity = std::make_shared<LinuxHostIdentity>();
    platform.launcher = std::make_shared<DesktopAppLauncher>();
    return platform;
}

HostRuntime::Factories linuxFactories(const HostCoreConfig& config) {
    (void)config;
    HostRuntime::Factories factories;
    return factories;
}

} // namespace zelto
