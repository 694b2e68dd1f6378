#pragma once
// The host's long-lived shared services, each named once. The runtime builds them in this order,
// every client connection reaches them through HostServices (which is a roster), and the periodic
// ones start and stop in the order forEachPeriodic gives. Adding a service is a line here, its
// factory in HostRuntime::Factories with the stand-in it falls back to, and the line that builds
// it; a periodic one is added to forEachPeriodic as well.
//
// Filled once by whoever builds the host (the runtime, or a test's bundle) and not changed after.
#include <memory>

#include "host/agents/AgentRegistry.h"
#include "host/agents/HostExtrasStore.h"
#include "host/media/AudioStreamer.h"
#include "host/media/ClipboardSync.h"
#include "host/media/InputInjector.h"
#include "host/services/HostStateProvider.h"
#include "host/services/NetworkStatusProvider.h"
#include "host/services/ServiceScanner.h"
#include "host/services/SystemControl.h"
#include "host/services/UserSessionManager.h"

namespace zelto {

class TrustStore;
class PairingState;

struct ServiceRoster {
    std::shared_ptr<TrustStore> trustStore;
    std::shared_ptr<PairingState> pairing;
    std::shared_ptr<HostStateProvider> stateProvider;
    std::shared_ptr<HostExtrasStore> extras;
    std::shared_ptr<AgentRegistry> agents;
    std::shared_ptr<ServiceScanner> scanner;
    std::shared_ptr<ClipboardSync> clipboard;
    std::shared_ptr<AudioStreamer> audio;
    std::shared_ptr<SystemControl> system;
    std::shared_ptr<InputInjector> injector;
    std::shared_ptr<NetworkStatusProvider> network;
    std::shared_ptr<UserSessionManager> users;

    // Calls `f` with each service that runs on its own timer (it has start() and stop()), in the
    // order they start and stop.
    template <class F> void forEachPeriodic(F&& f) const {
        f(*stateProvider);
        f(*agents);
        f(*scanner);
        f(*clipboard);
        f(*network);
    }
};

} // namespace zelto
