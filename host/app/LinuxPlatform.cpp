#include "host/app/LinuxPlatform.h"

#include <memory>

#include "host/media/ScreenStreamSession.h"
#include "host/platform/linux/AvahiAdvertiser.h"
#include "host/platform/linux/LinuxHostIdentity.h"
#include "host/platform/linux/LogindConsoleUser.h"
#include "host/platform/linux/X11ScreenContent.h"
#include "host/runtime/AppLauncher.h"
#include "host/services/ScreenHostStateProvider.h"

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

    // The X server's displays, windows and applications: one provider for the host state and
    // every stream (and for the other X11 services). Without a server it keeps answering:
    // streams fail with "stream.content", host states list no displays.
    auto screen = std::make_shared<X11ScreenContent>();
    factories.stateProvider = [screen] {
        return std::make_shared<ScreenHostStateProvider>(screen);
    };
    factories.makeStreamSession = ScreenStreamSession::factory(screen);

    return factories;
}

} // namespace zelto
