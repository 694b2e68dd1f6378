#include "tests/support/FakeServiceBundle.h"

#include <string>

namespace zelto::test {

FakeServiceBundle::FakeServiceBundle(Broadcast broadcast) {
    trustStore = std::make_shared<TrustStore>(dataDirectory, clock);
    pairing = std::make_shared<PairingState>(clock);
    agents = std::make_shared<FakeAgentRegistry>(catalog, extras);

    HostServices::Members m{
        .roster =
            {
                .trustStore = trustStore,
                .pairing = pairing,
                .stateProvider = stateProvider,
                .extras = extras,
                .agents = agents,
                .scanner = scanner,
                .clipboard = clipboard,
                .audio = audio,
                .system = system,
                .injector = injector,
                .network = network,
                .users = users,
            },
        .identity = identity,
        .launcher = launcher,
        .makeStreamSession = streams->factory(),
        .makeFileTransfer =
            [this] {
                auto made = std::make_shared<FakeFileTransfer>();
                std::lock_guard lock(mutex_);
                transfers_.push_back(made);
                return std::static_pointer_cast<FileTransfer>(made);
            },
        .makeFileBrowser =
            [this](std::shared_ptr<FileTransfer> transfer) {
                auto made = std::make_shared<FakeFileBrowser>(std::move(transfer));
                std::lock_guard lock(mutex_);
                browsers_.push_back(made);
                return std::static_pointer_cast<FileBrowser>(made);
            },
    };
    if (broadcast == Broadcast::recorded)
        m.broadcast = [this](const ControlMessage& message) { recordBroadcast(message); };
    services = std::make_shared<HostServices>(std::move(m));
}

std::vector<std::shared_ptr<FakeFileTransfer>> FakeServiceBundle::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

std::vector<std::shared_ptr<FakeFileBrowser>> FakeServiceBundle::browsers() const {
    std::lock_guard lock(mutex_);
    return browsers_;
}

std::vector<ControlMessage> FakeServiceBundle::broadcastMessages() const {
    std::lock_guard lock(mutex_);
    return broadcastMessages_;
}

void FakeServiceBundle::recordBroadcast(const ControlMessage& message) {
    {
        std::lock_guard lock(mutex_);
        broadcastMessages_.push_back(message);
    }
    broadcasts.record("services:" + std::string(message.name()));
}

} // namespace zelto::test
