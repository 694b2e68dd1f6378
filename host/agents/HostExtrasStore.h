#pragma once
// The user's own web services and GUI agent application ids, persisted in the data folder.
//
// Threads: every call may be made from any thread and is synchronous on the store's queue; the
// store calls no other service, so any queue may wait on it. `serviceDescriptors` reads a copy
// published under a lock and does not wait on the queue.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/models/AgentCatalog.h"
#include "kit/models/Agents.h"

namespace zelto {

class HostExtrasStore {
public:
    // How the host makes its store: in the host's data folder.
    using Factory =
        std::function<std::shared_ptr<HostExtrasStore>(const std::filesystem::path& dataFolder)>;

    virtual ~HostExtrasStore() = default;

    // Replaces the service with the same id or appends it, persists, returns the list.
    virtual std::vector<CustomService> addService(const CustomService& service) = 0;
    // Removes the service with that id, persists, returns the list.
    virtual std::vector<CustomService> removeService(const Uuid& id) = 0;
    // The custom services as rows of the service list, in list order. Asked on every relayed
    // request: it should not wait on the store's queue.
    virtual std::vector<ServiceDescriptor> serviceDescriptors() = 0;

    // The stored GUI agent bundle ids.
    virtual std::vector<std::string> guiAgentBundles() = 0;
    // Stores the list trimmed, without empty entries and duplicates (first occurrence kept).
    virtual void setGUIAgentBundles(const std::vector<std::string>& bundles) = 0;
};

} // namespace zelto
