#pragma once
// The host's agent registry: the agents it runs in pseudo-terminals (started from a spawn
// request, a catalog preset or a resumed Claude Code session), the terminal subscriptions of
// clients and the fan-out of terminal output to them, the agent list (broadcast only when it
// changed), agent events, and the reaping of old exited agents (at most 25 kept, none longer than
// an hour after its last output).
//
// The Claude Code and Codex sessions recorded on disk are listed too, rescanned at start and every
// 30 s (read on a queue of its own, "zelto.agents.disk", then handed to the registry's queue), each
// marked running, idle or exited by whether an agent process works on it now (the external scan
// tells which). Adopted terminal tabs, GUI agent applications and agent processes running elsewhere
// have their places in the list, the timers and the commands, but nothing fills them yet: their
// scans come up empty.
//
// Threads: every table lives on the registry's queue ("zelto.agents"). `handle`, `removeSink`,
// `currentList` and the timers reach it by asynchronous hops; `launchCatalogEntry` reads the
// catalog on the caller's queue first, `setGUIAgentBundles` writes the extras store on the
// caller's queue first. From its queue the registry waits on the PTY sessions' queues, the trust
// store and the extras store, never the other way: sessions report back by asynchronous hops
// that hold the registry weakly. The broadcast hook is called on the registry's queue.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/agents/AgentRegistry.h"
#include "host/agents/DiscoveredSessionList.h"
#include "host/agents/PTYSession.h"
#include "host/agents/TerminalBridge.h"
#include "host/base/Clock.h"
#include "host/base/SerialQueue.h"
#include "host/base/TrustStore.h"

namespace zelto {

struct HostAgentRegistryOptions {
    // How agents' terminals are run (shell, clock, timings); its clock is the registry's.
    PTYSessionOptions pty{};
    std::chrono::milliseconds discoveryInterval{30000};
    std::chrono::milliseconds externalInterval{5000};
    // Where the coding tools' sessions are looked for; empty: the user's home folder.
    std::filesystem::path discoveryHome{};
};

class HostAgentRegistry final : public AgentRegistry,
                                public std::enable_shared_from_this<HostAgentRegistry> {
public:
    static constexpr std::size_t kMaxDisplayNameLength = 60;
    static constexpr std::size_t kKeptExitedAgents = 25;
    static constexpr std::chrono::seconds kExitedAgentLifetime{3600};
    // Sessions taken from each tool's records per refresh, and how many get a preview.
    static constexpr std::size_t kDiscoveryLimit = 200;
    static constexpr std::size_t kPreviewLimit = 40;

    using Options = HostAgentRegistryOptions;

    HostAgentRegistry(std::shared_ptr<TrustStore> trustStore, std::shared_ptr<AgentCatalog> catalog,
                      std::shared_ptr<HostExtrasStore> extras,
                      std::shared_ptr<TerminalBridge> bridge, Options options = Options());
    ~HostAgentRegistry() override;

    std::shared_ptr<AgentCatalog> catalog() const override { return catalog_; }
    std::shared_ptr<HostExtrasStore> extras() const override { return extras_; }

    void start() override;
    void stop() override;
    void currentList(ListCompletion completion) override;
    void handle(const AgentCommand& command, std::weak_ptr<StreamOutputSink> sink) override;
    void removeSink(std::weak_ptr<StreamOutputSink> sink) override;
    void launchCatalogEntry(const Uuid& id) override;
    void requestExternalAgents(ExternalCompletion completion) override;
    void adoptExternalAgent(const Uuid& id) override;
    void setGUIAgentBundles(const std::vector<std::string>& bundles) override;

    // The display name a spawn request is listed with: the request's own name as sent when,
    // trimmed, it is not empty and at most 60 characters long; else the short label of the command.
    static std::string displayNameFor(const AgentSpawnConfig& config);
    // The command that resumes a Claude Code session (apostrophes of the id removed).
    static std::string resumeCommand(const std::string& sessionID);

private:
    using SinkKey = std::weak_ptr<StreamOutputSink>;
    using SinkTable = std::map<SinkKey, SinkKey, std::owner_less<SinkKey>>;

    struct PtyAgent {
        std::shared_ptr<PTYSession> session;
        AgentKind kind;
        std::string detail;
    };

    // Queue-only work.
    void run(const AgentCommand& command, const std::shared_ptr<StreamOutputSink>& sink);
    void spawnAgent(const AgentSpawnConfig& config);
    void adoptClaudeSession(const std::string& sessionID, const std::string& projectPath);
    void registerAgent(std::shared_ptr<PTYSession> session, AgentKind kind, std::string detail);
    PtyAgent* findPty(const Uuid& id);
    void broadcast(const ControlMessage& message);
    void broadcastError(const char* code, const std::string& message);

    // The list (HostAgentRegistryList.cpp).
    std::vector<AgentDescriptor> buildList();
    AgentDescriptor descriptor(const PtyAgent& agent);
    std::optional<std::string> projectPath(const PtyAgent& agent);
    void broadcastListIfChanged();
    // Rescans the sessions on disk off the queue, then applies what it found on the queue: the
    // sessions, the GUI applications, the reaping, and the list sent when it changed.
    void refreshDiscovery();
    void applyDiscovery(const DiscoveredSessions& found);
    // Which sessions on disk are live, from the agents of the latest external scan.
    void refreshLiveClaudeProjects(const std::vector<ExternalAgent>& agents);
    std::vector<ExternalAgent> discoverExternal();
    // The running GUI agent applications, for the list.
    std::vector<AgentDescriptor> scanGUIApps();
    void reapExited();

    // Terminal subscriptions (HostAgentRegistryTerminals.cpp).
    void subscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id);
    void unsubscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id);
    void forwardTerminal(const Uuid& id, const Bytes& data);

    const std::shared_ptr<TrustStore> trustStore_;
    const std::shared_ptr<AgentCatalog> catalog_;
    const std::shared_ptr<HostExtrasStore> extras_;
    const std::shared_ptr<TerminalBridge> bridge_;
    const Options options_;
    const std::shared_ptr<const Clock> clock_;

    // Everything below is touched only on queue_ (timers: created and cancelled by start/stop).
    std::vector<PtyAgent> ptyAgents_; // in the order they were registered
    DiscoveredSessions discovered_;
    bool discoveryPending_ = false;
    LiveAgentSets live_;
    std::vector<AgentDescriptor> guiApps_;
    std::vector<ExternalAgent> lastExternalList_;
    std::map<Uuid, SinkTable> subscribers_;
    std::vector<AgentDescriptor> lastList_;
    QueueTimer discoveryTimer_;
    QueueTimer externalTimer_;

    // Reads the sessions on disk; its work holds the registry only weakly.
    SerialQueue diskQueue_{"zelto.agents.disk"};
    // Declared last, so destroyed first: no queued work outlives the tables above.
    SerialQueue queue_{"zelto.agents"};
};

} // namespace zelto
