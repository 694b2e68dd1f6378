#pragma once
// A HostServices bundle made of recording fakes, with a real trust store in a temporary data
// folder (removed at the end) and a real pairing state with a random PIN on a fake clock. A
// service of the roster that has no fake here is its stand-in. The bundle's broadcasts are
// recorded as messages, unless it is made without a broadcast.
//
// The bundle must outlive every connection made with `services`.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "host/base/TrustStore.h"
#include "host/runtime/HostServices.h"
#include "host/runtime/PairingState.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/FakeAgentServices.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeHostIdentity.h"
#include "tests/support/FakeHostServices.h"
#include "tests/support/FakeMediaServices.h"
#include "tests/support/TempDir.h"

namespace zelto::test {

class FakeServiceBundle {
public:
    enum class Broadcast { recorded, absent };

    explicit FakeServiceBundle(Broadcast broadcast = Broadcast::recorded);
    FakeServiceBundle(const FakeServiceBundle&) = delete;
    FakeServiceBundle& operator=(const FakeServiceBundle&) = delete;

    // Declared first, so the folder goes only after everything that may still write into it.
    TempDir dataFolder{"zelto-conn"};
    std::filesystem::path dataDirectory = dataFolder.path();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<TrustStore> trustStore;
    std::shared_ptr<PairingState> pairing;

    std::shared_ptr<FakeHostStateProvider> stateProvider =
        std::make_shared<FakeHostStateProvider>();
    std::shared_ptr<FakeAgentCatalog> catalog = std::make_shared<FakeAgentCatalog>();
    std::shared_ptr<FakeHostExtrasStore> extras = std::make_shared<FakeHostExtrasStore>();
    std::shared_ptr<FakeAgentRegistry> agents;
    std::shared_ptr<FakeServiceScanner> scanner = std::make_shared<FakeServiceScanner>();
    std::shared_ptr<FakeClipboardSync> clipboard = std::make_shared<FakeClipboardSync>();
    std::shared_ptr<FakeAudioStreamer> audio = std::make_shared<FakeAudioStreamer>();
    std::shared_ptr<FakeSystemControl> system = std::make_shared<FakeSystemControl>();
    std::shared_ptr<FakeInputInjector> injector = std::make_shared<FakeInputInjector>();
    std::shared_ptr<FakeNetworkStatusProvider> network =
        std::make_shared<FakeNetworkStatusProvider>();
    std::shared_ptr<FakeUserSessionManager> users = std::make_shared<FakeUserSessionManager>();
    std::shared_ptr<FakeHostIdentity> identity = std::make_shared<FakeHostIdentity>();
    std::shared_ptr<FakeAppLauncher> launcher = std::make_shared<FakeAppLauncher>();
    std::shared_ptr<FakeStreamSessionFactory> streams =
        std::make_shared<FakeStreamSessionFactory>();

    // The file engines and browsers the connections made, in order.
    std::vector<std::shared_ptr<FakeFileTransfer>> transfers() const;
    std::vector<std::shared_ptr<FakeFileBrowser>> browsers() const;

    std::shared_ptr<HostServices> services;

    // "services:<case>" for each HostServices::broadcast.
    CallRecorder broadcasts;
    std::vector<ControlMessage> broadcastMessages() const;

private:
    void recordBroadcast(const ControlMessage& message);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeFileTransfer>> transfers_;
    std::vector<std::shared_ptr<FakeFileBrowser>> browsers_;
    std::vector<ControlMessage> broadcastMessages_;
};

} // namespace zelto::test
