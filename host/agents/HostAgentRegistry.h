#pragma once
// The host's agent registry: the agents it runs in pseudo-terminals (started from a spawn
// request, a catalog preset or a resumed Claude Code session) and the tabs outside the host it
// adopted, both held as agent terminals; the agent list (broadcast only when it changed), agent
// events, and the reaping of old exited agents (at most 25 kept, none longer than an hour after
// its last output). Clients' terminal subscriptions and the fan-out of output to them are kept by
// TerminalSubscriptions. An agent's end is broadcast once its draining watchers have been handed
// its last output, and what the registry broadcasts after it waits behind it, in order.
//
// The Claude Code and Codex sessions recorded on disk are listed too, rescanned at start and every
// 30 s (read on a queue of its own, "zelto.agents.disk", then handed to the registry's queue), each
// marked running, idle or exited by whether an agent process works on it now (the external scan
// tells which). Agent processes the user started in terminals outside the host are found every
// 5 s (and on a client's request) by an ExternalAgentScan, read on the same queue of its own; one
// that runs in a tab the terminal bridge reaches can be taken over (adopted): it becomes a bridged
// session, listed and watched like the host's own agents, and typed into through the bridge.
// Running GUI agent applications are listed too (GUIAgentApps), each with an id kept for the life
// of the process.
//
// Threads: every table, and the objects named above, live on the registry's queue
// ("zelto.agents"). `handle`, `removeSink`, `currentList` and the timers reach it by asynchronous
// hops; `launchCatalogEntry` reads the catalog on the caller's queue first, `setGUIAgentBundles`
// writes the extras store on the caller's queue first. From its queue the registry waits on the PTY
// sessions' queues, the bridged sessions' locks, the trust store, the extras store, the terminal
// bridge and ps (both run their tools to completion) and the screen content's thread (running
// applications), never the other way: sessions report back by asynchronous hops that hold the
// registry weakly. The broadcast is called on the registry's queue.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/agents/AgentRegistry.h"
#include "host/agents/AgentTerminal.h"
#include "host/agents/BridgedTerminalSession.h"
#include "host/agents/DiscoveredSessionList.h"
#include "host/agents/ExternalAgentScan.h"
#include "host/agents/GUIAgentApps.h"
#include "host/agents/GatedSteps.h"
#include "host/agents/PTYSession.h"
#include "host/agents/ProcessDiscovery.h"
#include "host/agents/TerminalBridge.h"
#include "host/agents/TerminalSubscriptions.h"
#include "host/base/Clock.h"
#include "host/base/SerialQueue.h"
#include "host/base/TrustStore.h"
#include "host/platform/ScreenContent.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

struct HostAgentRegistryOptions {
    // How agents' terminals are run (shell, clock, timings); its clock is the registry's.
    PTYSessionOptions pty{};
    std::chrono::milliseconds discoveryInterval{30000};
    std::chrono::milliseconds externalInterval{5000};
    // Where the coding tools' sessions are looked for; empty: the user's home folder.
    std::filesystem::path discoveryHome{};
    // How adopted terminal tabs are polled; the registry's clock replaces its clock.
    BridgedTerminalSessionOptions bridged{};
    // Where running applications are seen (GUI agent applications); none: no GUI agents.
    std::shared_ptr<ScreenContent> screen{};
    // How agent processes outside the host are found, given the terminals and process ids to
    // leave out.
    ExternalAgentScan::ScanProcesses scanProcesses = ProcessDiscovery::scan;
    // Where agent lists, events and errors go (to every client); empty: nowhere.
    AgentRegistry::Broadcast broadcast = nullptr;
    // The largest payload of a message carrying an agent list: the protocol's frame limit, past
    // which a client drops the session; a list that would be larger is cut (smaller in tests).
    std::size_t listLimit = WireProtocol::kMaxFrameLength;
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
    // How long the registry waits for the list of running applications.
    static constexpr std::chrono::seconds kApplicationsTimeout = GUIAgentApps::kApplicationsTimeout;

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
    // An agent's terminal and how it is listed.
    struct Agent {
        std::shared_ptr<AgentTerminal> terminal;
        AgentKind kind;
        std::string detail;
        // The project a resumed session belongs to; else the terminal's folder is listed.
        std::optional<std::string> projectPath;
    };

    // Everything below runs on the registry's queue, and asserts it (but the static `descriptor`).

    // Commands and agents.
    void run(const AgentCommand& command, const std::shared_ptr<StreamOutputSink>& sink);
    void spawnAgent(const AgentSpawnConfig& config);
    void adoptClaudeSession(const std::string& sessionID, const std::string& projectPath);
    // Takes in an agent the host started (replacing one of the same id) or a tab it adopted, and
    // sends the list.
    void registerHosted(std::shared_ptr<PTYSession> session, AgentKind kind, std::string detail);
    void registerAdopted(std::shared_ptr<BridgedTerminalSession> session);
    // The one set of callbacks every terminal of that id is made with, each of which hops to the
    // registry's queue.
    AgentTerminal::Callbacks terminalCallbacks(const Uuid& id);
    // Runs work on the registry's queue from a session's callback thread, holding the registry
    // weakly: nothing runs once the registry is gone.
    using QueueHop = std::function<void(std::function<void(HostAgentRegistry&)>)>;
    QueueHop queueHop();
    Agent* find(const Uuid& id);
    void broadcastError(const char* code, const std::string& message);

    // What every client is told, in order. An agent's end waits until each watcher of its
    // terminal that is draining has been handed its last output (`holdForOutput`), and what the
    // registry tells after it waits behind it: its "finished" attention, its removal, and every
    // other broadcast, so none overtakes another.
    void announce(const ControlMessage& message);
    // Runs the step now, or after what is held.
    void inTurn(std::function<void(HostAgentRegistry&)> step);
    // What is told from here on waits until that agent's watchers have been handed its output.
    void holdForOutput(const Uuid& id);

    // The list.
    std::vector<AgentDescriptor> buildList();
    static AgentDescriptor descriptor(const Agent& agent);
    void broadcastListIfChanged();
    // Rescans the sessions on disk off the queue, then applies what it found on the queue: the
    // sessions, the GUI applications, the reaping, and the list sent when it changed.
    void refreshDiscovery();
    void applyDiscovery(const DiscoveredSessions& found);
    void reapExited();

    // Agents outside the host: the external scan is read off the queue and applied on it, which
    // also tells which sessions on disk are live; `then` receives the agents sorted by name.
    using ExternalThen = std::function<void(HostAgentRegistry&, std::vector<ExternalAgent>)>;
    void discoverExternal(ExternalThen then);
    void adoptExternal(const Uuid& id);
    void adoptFromCache(const Uuid& id);

    const std::shared_ptr<TrustStore> trustStore_;
    const std::shared_ptr<AgentCatalog> catalog_;
    const std::shared_ptr<HostExtrasStore> extras_;
    const std::shared_ptr<TerminalBridge> bridge_;
    Options options_;
    const std::shared_ptr<const Clock> clock_;

    // Everything below is touched only on queue_ (timers: created and cancelled by start/stop).
    // The agents the host started, in the order they were registered; exited ones are reaped.
    std::vector<Agent> hosted_;
    // Adopted terminal tabs, in the order they were adopted; never removed. Listed after the
    // hosted agents.
    std::vector<Agent> adopted_;
    DiscoveredSessions discovered_;
    bool discoveryPending_ = false;
    bool externalScanPending_ = false; // a timed scan of outside agents is under way
    LiveAgentSets live_;
    ExternalAgentScan external_;
    GUIAgentApps guiApps_;
    TerminalSubscriptions subscriptions_;
    std::vector<AgentDescriptor> lastList_;
    QueueTimer discoveryTimer_;
    QueueTimer externalTimer_;
    // What is told to every client, held behind an agent's end until its watchers have their
    // output.
    GatedSteps told_;

    // Reads the sessions on disk; its work holds the registry only weakly.
    SerialQueue diskQueue_{"zelto.agents.disk"};
    // Declared last, so destroyed first: no queued work outlives the tables above.
    SerialQueue queue_{"zelto.agents"};
};

} // namespace zelto
