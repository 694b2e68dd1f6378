#pragma once
// The user's own web services ("custom-services.json") and extra GUI agent application ids
// ("gui-agent-bundles.json") in the data folder. Both lists are kept exactly as the client sent
// them (the bundle list is cleaned when set); every change rewrites its file whole; nothing is
// written at load. A file that exists but does not decode gives an empty list and is set aside
// before the first write that replaces it.
//
// Threads: every call that touches a list is a synchronous hop onto the store's queue
// ("zelto.hostextras"); the store waits on nobody, so any queue may wait on it.
// `serviceDescriptors` waits on no queue: the relay asks for it on every request, so it reads the
// rows the store publishes, under a mutex, before each change to the services returns.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/agents/HostExtrasStore.h"
#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"

namespace zelto {

// The service-list row of one custom service: by its port when it has one, else by the scheme,
// host and port of its address; nothing when the address has no host, does not parse or names a
// port beyond 65535.
std::optional<ServiceDescriptor> customServiceRow(const CustomService& service);
// Each id trimmed of spaces and tabs, empty ones dropped, later duplicates dropped (exact match).
std::vector<std::string> cleanedBundleIDs(const std::vector<std::string>& bundles);

class FileHostExtrasStore final : public HostExtrasStore {
public:
    static constexpr const char* kServicesFileName = "custom-services.json";
    static constexpr const char* kBundlesFileName = "gui-agent-bundles.json";

    // Creates the folder (0700) when missing, then reads both files.
    explicit FileHostExtrasStore(const std::filesystem::path& directory);

    std::vector<CustomService> addService(const CustomService& service) override;
    std::vector<CustomService> removeService(const Uuid& id) override;
    std::vector<CustomService> customServices();
    std::vector<ServiceDescriptor> serviceDescriptors() override;
    std::vector<std::string> guiAgentBundles() override;
    void setGUIAgentBundles(const std::vector<std::string>& bundles) override;

private:
    // Builds the rows of services_ and publishes them; on queue_, after each change.
    void publishRows();

    const std::filesystem::path servicesURL_;
    const std::filesystem::path bundlesURL_;
    std::vector<CustomService> services_; // on queue_
    std::vector<std::string> bundles_;    // on queue_
    Mutex publishedMutex_;
    // The rows of services_ as last published: immutable, replaced on each change.
    std::shared_ptr<const std::vector<ServiceDescriptor>>
        publishedRows_ ZELTO_GUARDED_BY(publishedMutex_);
    SerialQueue queue_{"zelto.hostextras"};
};

} // namespace zelto
