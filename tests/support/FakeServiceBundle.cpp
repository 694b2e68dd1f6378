/*
 * Builds the test bundle in three steps: the real trust store and pairing state are made over the
 * header's data folder and fake clock, each fake goes to the roster through a factory that always
 * returns that same instance, and HostServices is assembled from the roster together with the
 * identity, launcher, stream factory and two file factories. The file factories and the broadcast
 * path share the bundle's mutex with the accessors below, so a test reads the lists while
 * connections add to them.
 */
#include "tests/support/FakeServiceBundle.h"

#include <functional>
#include <string>
#include <utility>

namespace zelto::test {

namespace {

// A factory that hands out `made`, whatever it is given.
template <class T> auto handingOut(std::shared_ptr<T> made) {
    // The lambda takes and ignores whatever arguments the roster passes, so every call hands back
    // the one shared object the test also holds and inspects.
    return [made = std::move(made)](auto&&...) { return made; };
}

} // namespace

FakeServiceBundle::FakeServiceBundle(Broadcast broadcast) {
    // Members initialised in the header already exist when the body runs; trustStore, pairing and
    // agents have no initialiser there because they need the folder, clock, catalog and extras
    // first.
    trustStore = std::make_shared<TrustStore>(dataDirectory, clock);
    pairing = std::make_shared<PairingState>(clock);
    agents = std::make_shared<FakeAgentRegistry>(catalog, extras);

    // The fakes below; every other service of the roster is its stand-in.
    ServiceFactories fakes;
    fakes.stateProvider = handingOut(stateProvider);
    fakes.catalog = handingOut(catalog);
    fakes.extras = handingOut(extras);
    fakes.agents = handingOut(agents);
    fakes.scanner = handingOut(scanner);
    fakes.clipboard = handingOut(clipboard);
    fakes.audio = handingOut(audio);
    fakes.system = handingOut(system);
    fakes.injector = handingOut(injector);
    fakes.network = handingOut(network);
    fakes.users = handingOut(users);
    // Stays empty for Broadcast::absent; the same function is given to both the roster and
    // HostServices, so both record into one list.
    std::function<void(const ControlMessage&)> toClients;
    if (broadcast == Broadcast::recorded)
        toClients = [this](const ControlMessage& message) { recordBroadcast(message); };

    HostServices::Members m{
        .roster = ServiceRoster::make(fakes, {.trustStore = trustStore,
                                              .pairing = pairing,
                                              .dataFolder = dataDirectory,
                                              .broadcast = toClients}),
        .identity = identity,
        .launcher = launcher,
        .makeStreamSession = streams->factory(),
        .makeFileTransfer =
            [this] {
                auto made = std::make_shared<FakeFileTransfer>();
                std::lock_guard lock(mutex_);
                // Kept in creation order, which is the order transfers() returns.
                transfers_.push_back(made);
                // The caller gets the base type while the bundle keeps the FakeFileTransfer so the
                // test can reach its fake parts.
                return std::static_pointer_cast<FileTransfer>(made);
            },
        .makeFileBrowser =
            [this](std::shared_ptr<FileTransfer> transfer) {
                auto made = std::make_shared<FakeFileBrowser>(std::move(transfer));
                std::lock_guard lock(mutex_);
                browsers_.push_back(made);
                return std::static_pointer_cast<FileBrowser>(made);
            },
        .broadcast = toClients,
    };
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
    // The recorder entry is written after mutex_ is released, so the recorder never runs under the
    // bundle's lock.
    broadcasts.record("services:" + std::string(message.name()));
}

} // namespace zelto::test
