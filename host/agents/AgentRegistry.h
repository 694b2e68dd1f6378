#pragma once
// Every coding agent the host knows, with the commands clients send, their terminal subscriptions
// and the agent messages broadcast to all authenticated clients.
//
// Threads: every operation may be called from any thread, returns at once and runs on the
// registry's queue ("zelto.agents"), except `setGUIAgentBundles`, which first stores the list
// synchronously in the extras store. Completions run on the registry's queue. Clients are held
// weakly and told apart by object identity.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/agents/AgentCatalog.h"
#include "host/agents/HostExtrasStore.h"
#include "host/base/StreamOutputSink.h"
#include "kit/models/AgentCatalog.h"
#include "kit/models/Agents.h"

namespace zelto {

class TerminalBridge;
class TrustStore;

class AgentRegistry {
public:
    using ListCompletion = std::function<void(std::vector<AgentDescriptor>)>;
    using ExternalCompletion = std::function<void(std::vector<ExternalAgent>)>;
    // Sends a message to every authenticated client.
    using Broadcast = std::function<void(const ControlMessage&)>;
    // How the host makes its registry: from the trust store, the presets, the extras store, the
    // terminal bridge and where its announcements go.
    using Factory = std::function<std::shared_ptr<AgentRegistry>(
        std::shared_ptr<TrustStore>, std::shared_ptr<AgentCatalog>,
        std::shared_ptr<HostExtrasStore>, std::shared_ptr<TerminalBridge>, Broadcast)>;

    virtual ~AgentRegistry() = default;

    // The presets and the extras store the registry was built with (the latter is the same object
    // as HostServices::extras).
    virtual std::shared_ptr<AgentCatalog> catalog() const = 0;
    virtual std::shared_ptr<HostExtrasStore> extras() const = 0;

    // Starts and stops the periodic discovery; stop() also ends every agent process it runs.
    virtual void start() = 0;
    virtual void stop() = 0;

    // Builds the agent list and hands it to the completion.
    virtual void currentList(ListCompletion completion) = 0;
    // Runs one agent command for this client; the registry answers or broadcasts by itself.
    virtual void handle(const AgentCommand& command, std::weak_ptr<StreamOutputSink> sink) = 0;
    // Drops this client from every terminal subscription.
    virtual void removeSink(std::weak_ptr<StreamOutputSink> sink) = 0;
    // Starts an agent from the catalog entry with that id; an unknown id does nothing.
    virtual void launchCatalogEntry(const Uuid& id) = 0;
    // Rescans agent processes running outside the host.
    virtual void requestExternalAgents(ExternalCompletion completion) = 0;
    // Takes over that external agent, or broadcasts an "agent.adopt" error.
    virtual void adoptExternalAgent(const Uuid& id) = 0;
    // Stores the list in the extras store before returning, then rescans running applications.
    virtual void setGUIAgentBundles(const std::vector<std::string>& bundles) = 0;

protected:
    // Empty `broadcast`: nothing is announced.
    explicit AgentRegistry(Broadcast broadcast = nullptr) : broadcast_(std::move(broadcast)) {}
    void broadcast(const ControlMessage& message) const {
        if (broadcast_)
            broadcast_(message);
    }

private:
    const Broadcast broadcast_;
};

} // namespace zelto
