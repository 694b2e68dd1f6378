#pragma once
// Stand-ins for the agent services until the real ones exist: the presets and the extras are kept
// in memory only (nothing is read from or written to the data folder), the bridge is disabled,
// and the registry runs no agents. The registry answers as a host that cannot start agents:
// empty lists, "agent.unknown" for subscriptions, "agent.spawn" / "agent.adopt" errors for starts.
//
// Threads: the catalog and the extras store may be called from any thread (one lock each guards
// their lists); the bridge holds nothing; the registry answers on its own queue, as the real one
// does.
#include <memory>
#include <string>
#include <vector>

#include "host/agents/AgentCatalog.h"
#include "host/agents/AgentRegistry.h"
#include "host/agents/HostExtrasStore.h"
#include "host/agents/TerminalBridge.h"
#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"

namespace zelto {

// User presets in memory; there are no built-in entries. Any thread.
class StandInAgentCatalog final : public AgentCatalog {
public:
    std::vector<AgentCatalogEntry> all() override;
    std::vector<AgentCatalogEntry> upsert(const AgentCatalogEntry& entry) override;
    std::vector<AgentCatalogEntry> deleteEntry(const Uuid& id) override;

private:
    Mutex mutex_;
    std::vector<AgentCatalogEntry> entries_ ZELTO_GUARDED_BY(mutex_);
};

// Custom services and GUI bundle ids in memory. Only services given by port become service rows.
// Any thread.
class StandInHostExtrasStore final : public HostExtrasStore {
public:
    std::vector<CustomService> addService(const CustomService& service) override;
    std::vector<CustomService> removeService(const Uuid& id) override;
    std::vector<ServiceDescriptor> serviceDescriptors() override;
    std::vector<std::string> guiAgentBundles() override;
    void setGUIAgentBundles(const std::vector<std::string>& bundles) override;

private:
    Mutex mutex_;
    std::vector<CustomService> services_ ZELTO_GUARDED_BY(mutex_);
    std::vector<std::string> bundles_ ZELTO_GUARDED_BY(mutex_);
};

class StandInTerminalBridge final : public TerminalBridge {
public:
    bool isEnabled() const override { return false; }
    std::map<std::string, TerminalKind> mapTerminals() override { return {}; }
    std::optional<std::string> readContents(const std::string&, TerminalKind) override {
        return std::nullopt;
    }
    void sendText(const std::string&, TerminalKind, const std::string&, bool) override {}
    void sendRaw(const std::string&, TerminalKind, const Bytes&) override {}
};

class StandInAgentRegistry final : public AgentRegistry,
                                   public std::enable_shared_from_this<StandInAgentRegistry> {
public:
    StandInAgentRegistry(std::shared_ptr<AgentCatalog> catalog,
                         std::shared_ptr<HostExtrasStore> extras, Broadcast broadcast = nullptr);

    std::shared_ptr<AgentCatalog> catalog() const override { return catalog_; }
    std::shared_ptr<HostExtrasStore> extras() const override { return extras_; }
    void start() override {}
    void stop() override {}
    void currentList(ListCompletion completion) override;
    void handle(const AgentCommand& command, std::weak_ptr<StreamOutputSink> sink) override;
    void removeSink(std::weak_ptr<StreamOutputSink>) override {}
    void launchCatalogEntry(const Uuid& id) override;
    void requestExternalAgents(ExternalCompletion completion) override;
    void adoptExternalAgent(const Uuid& id) override;
    void setGUIAgentBundles(const std::vector<std::string>& bundles) override;

private:
    void broadcastError(const char* code, const std::string& message);

    const std::shared_ptr<AgentCatalog> catalog_;
    const std::shared_ptr<HostExtrasStore> extras_;
    SerialQueue queue_;
};

} // namespace zelto
