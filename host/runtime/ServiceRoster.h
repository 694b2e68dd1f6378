#pragma once
// The host's long-lived shared services, each named once, in ServiceSet. The one list gives both
// the roster that every client connection reaches through HostServices (ServiceSet of
// shared_ptr) and the factories the process entry or a test hands in (ServiceSet of FactoryOf:
// each service's interface says, as its `Factory`, what it is made from).
//
// Adding a service takes, beyond its interface, its Linux class and its stand-in:
//   - its field in ServiceSet below;
//   - in ServiceRoster::make (ServiceRoster.cpp), the statement that makes it from its factory,
//     or else its stand-in, and hands it where its pushes go;
//   - its factory in linuxFactories (host/app/LinuxPlatform.cpp);
//   - when it runs on a timer, its line in forEachPeriodic.
// Nothing else follows it by hand: the runtime's factories are ServiceFactories, and a test's
// bundle that names no fake of it gets its stand-in.
//
// Threads: filled once by whoever builds the host (the runtime, or a test's bundle) and not
// changed after, so any thread reads it; each service says its own threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/agents/AgentCatalog.h"
#include "host/agents/AgentRegistry.h"
#include "host/agents/HostExtrasStore.h"
#include "host/agents/TerminalBridge.h"
#include "host/media/AudioStreamer.h"
#include "host/media/ClipboardSync.h"
#include "host/media/InputInjector.h"
#include "host/services/scan/ServiceScanner.h"
#include "host/services/system/HostStateProvider.h"
#include "host/services/system/NetworkStatusProvider.h"
#include "host/services/system/SystemControl.h"
#include "host/services/system/UserSessionManager.h"

namespace zelto {

class ConsoleUserSource;
class PairingState;
class TrustStore;
struct ControlMessage;

template <class Service> using FactoryOf = typename Service::Factory;

// The shared services made from a factory, in the order they are made.
template <template <class> class Slot> struct ServiceSet {
    Slot<HostStateProvider> stateProvider;
    Slot<HostExtrasStore> extras;
    Slot<AgentRegistry> agents;
    Slot<ServiceScanner> scanner;
    Slot<ClipboardSync> clipboard;
    Slot<AudioStreamer> audio;
    Slot<SystemControl> system;
    Slot<InputInjector> injector;
    Slot<NetworkStatusProvider> network;
    Slot<UserSessionManager> users;
};

// How each shared service is made, called once each, in the order of construction. A factory
// left empty makes the stand-in that answers as a host without that facility.
struct ServiceFactories : ServiceSet<FactoryOf> {
    // The agent registry's presets and terminal bridge, made for the registry alone.
    FactoryOf<AgentCatalog> catalog;
    FactoryOf<TerminalBridge> bridge;
};

struct ServiceRoster : ServiceSet<std::shared_ptr> {
    std::shared_ptr<TrustStore> trustStore;
    std::shared_ptr<PairingState> pairing;

    // What the services are made with besides their factories.
    struct Dependencies {
        std::shared_ptr<TrustStore> trustStore = nullptr;
        std::shared_ptr<PairingState> pairing = nullptr;
        // Where the catalog and the extras store keep their files.
        std::filesystem::path dataFolder = {};
        bool terminalBridge = false;
        // The session port, for the network report (the relay's port is fixed).
        std::uint16_t sessionPort = 0;
        // Who owns the console; none: nobody does.
        std::shared_ptr<ConsoleUserSource> consoleUser = nullptr;
        // Sends a message to every authenticated client; empty: pushes are dropped.
        std::function<void(const ControlMessage&)> broadcast = nullptr;
        // Whether a broadcast now would reach anyone; empty: always taken as yes.
        std::function<bool()> listening = nullptr;
    };

    // Makes every service of ServiceSet in its order, each by its factory or else its stand-in,
    // handing each producer of pushed state a way to `broadcast` in its own terms.
    static ServiceRoster make(const ServiceFactories& factories, Dependencies given);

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
