// Agents the registry finds outside the host: agent processes the user started in terminals (the
// external scan, every 5 s and on request), their adoption as bridged terminal sessions, and the
// running GUI agent applications. Runs on the registry's queue.
#include <algorithm>
#include <future>

#include "host/agents/HostAgentRegistry.h"
#include "host/base/Log.h"
#include "kit/base/TextHelpers.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

constexpr std::string_view kDash = " \xE2\x80\x94 ";

// Desktop applications that are always GUI agents, by their bundle ids and by the window classes
// (WM_CLASS) their Linux builds give their windows, which is how a running application is known
// on an X desktop.
struct KnownGUIAgent {
    std::string_view bundleID;
    std::string_view windowClass;
};
constexpr KnownGUIAgent kKnownGUIAgents[] = {
    {"com.anthropic.claudefordesktop", "Claude"},
    {"com.openai.chat", "ChatGPT"},
};

bool isKnownGUIAgent(std::string_view id) {
    return std::any_of(std::begin(kKnownGUIAgents), std::end(kKnownGUIAgents),
                       [id](const KnownGUIAgent& known) {
                           return id == known.bundleID || id == known.windowClass;
                       });
}

} // namespace

void HostAgentRegistry::requestExternalAgents(ExternalCompletion completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self)
            return;
        self->discoverExternal([completion = std::move(completion)](
                                   HostAgentRegistry& r, std::vector<ExternalAgent> list) {
            r.lastExternalList_ = list;
            completion(std::move(list));
        });
    });
}

void HostAgentRegistry::adoptExternalAgent(const Uuid& id) {
    queue_.async([weak = weak_from_this(), id] {
        if (auto self = weak.lock())
            self->adoptExternal(id);
    });
}

void HostAgentRegistry::setGUIAgentBundles(const std::vector<std::string>& bundles) {
    // Stored before the hop, so the rescan sees the new list.
    extras_->setGUIAgentBundles(bundles);
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->guiApps_ = self->scanGUIApps();
        self->broadcastListIfChanged();
    });
}

void HostAgentRegistry::discoverExternal(ExternalThen then) {
    // The host's own agents are not external. Terminal numbers are handed out again as soon as a
    // terminal is closed, so only the terminals of sessions still alive are left out: a new agent
    // on a reused terminal is found at once.
    std::set<std::string> ttys;
    std::set<std::int32_t> pids;
    for (const auto& agent : hosted_) {
        if (const auto pid = agent.terminal->processID(); pid >= 1)
            pids.insert(pid);
        if (auto tty = agent.terminal->occupiedTerminal())
            ttys.insert(std::move(*tty));
    }
    for (const auto& tab : adopted_)
        if (auto tty = tab.terminal->occupiedTerminal())
            ttys.insert(std::move(*tty));

    // The work off the queue holds only what it reads with, never the registry, so the
    // registry's last owner cannot end up destroying it from that queue.
    diskQueue_.async([weak = weak_from_this(), scan = options_.scanProcesses, bridge = bridge_,
                      ttys = std::move(ttys), pids = std::move(pids),
                      then = std::move(then)]() mutable {
        auto agents = scan(ttys, pids);
        auto tabs = bridge ? bridge->mapTerminals() : std::map<std::string, TerminalKind>{};
        std::set<std::int32_t> wanted;
        for (const auto& agent : agents)
            wanted.insert(agent.pid);
        const std::vector<std::int32_t> folderPIDs(wanted.begin(), wanted.end());
        auto folders = ProcessDiscovery::cwdByPID(folderPIDs);
        auto self = weak.lock();
        if (!self)
            return;
        self->queue_.async([weak, agents = std::move(agents), tabs = std::move(tabs),
                            folders = std::move(folders), then = std::move(then)]() mutable {
            if (auto self = weak.lock())
                then(*self, self->applyExternalScan(std::move(agents), tabs, folders));
        });
    });
}

std::vector<ExternalAgent>
HostAgentRegistry::applyExternalScan(std::vector<ExternalAgent> agents,
                                     const std::map<std::string, TerminalKind>& tabs,
                                     const std::map<std::int32_t, std::string>& folders) {
    for (auto& agent : agents) {
        agent.terminal = TerminalKind::unknown;
        agent.adoptable = false;
        if (agent.tty) {
            auto it = tabs.find(*agent.tty);
            if (it != tabs.end() && it->second != TerminalKind::unknown) {
                agent.terminal = it->second;
                agent.adoptable = true;
            }
        }
        auto folder = folders.find(agent.pid);
        agent.cwd = folder == folders.end() ? std::nullopt : std::optional(folder->second);
    }

    externalCache_.clear();
    for (const auto& agent : agents)
        externalCache_.emplace(agent.id, agent); // the first of one id counts
    refreshLiveClaudeProjects(agents, folders);
    std::stable_sort(
        agents.begin(), agents.end(),
        [](const ExternalAgent& a, const ExternalAgent& b) { return a.name < b.name; });
    return agents;
}

void HostAgentRegistry::adoptExternal(const Uuid& id) {
    discoverExternal(
        [id](HostAgentRegistry& r, std::vector<ExternalAgent>) { r.adoptFromCache(id); });
}

void HostAgentRegistry::adoptFromCache(const Uuid& id) {
    if (std::any_of(adopted_.begin(), adopted_.end(),
                    [&](const Agent& tab) { return tab.terminal->id == id; }))
        return;
    auto it = externalCache_.find(id);
    if (it == externalCache_.end()) {
        broadcastError("agent.adopt", "external agent " + id.string() + " no longer present");
        return;
    }
    const ExternalAgent& agent = it->second;
    if (!agent.adoptable || !agent.tty || agent.terminal == TerminalKind::unknown) {
        broadcastError("agent.adopt", agent.name + " is not in a scriptable terminal tab");
        return;
    }
    Log::agent.v("adopting " + agent.name + " on " + *agent.tty);
    registerAdopted(BridgedTerminalSession::create(agent, *agent.tty, bridge_, options_.bridged));
    // The adopted tab is now left out of the scan: the agent moves from that list to the agents.
    discoverExternal([](HostAgentRegistry& r, std::vector<ExternalAgent> list) {
        r.lastExternalList_ = list;
        r.broadcast(ControlMessage::ExternalAgentList{std::move(list)});
    });
}

std::vector<HostAgentRegistry::AppSnapshot> HostAgentRegistry::runningApplications() {
    std::vector<AppSnapshot> apps;
    if (!options_.screen)
        return apps;
    // The provider answers on its own thread; it never waits on the registry.
    auto answer = std::make_shared<std::promise<ContentResult>>();
    auto result = answer->get_future();
    options_.screen->requestContent([answer](ContentResult r) { answer->set_value(std::move(r)); });
    if (result.wait_for(kApplicationsTimeout) != std::future_status::ready)
        return apps;
    auto content = result.get();
    if (!content.content)
        return apps;
    for (const auto& app : content.content->applications) {
        AppSnapshot snapshot;
        if (!app.bundleID.empty())
            snapshot.bundleID = app.bundleID;
        snapshot.name = !app.applicationName.empty() ? app.applicationName
                        : !app.bundleID.empty()      ? app.bundleID
                                                     : "app";
        snapshot.pid = app.processID;
        apps.push_back(std::move(snapshot));
    }
    return apps;
}

std::vector<AgentDescriptor> HostAgentRegistry::scanGUIApps() {
    const auto apps = runningApplications();
    const auto userBundles = extras_->guiAgentBundles();
    const std::set<std::string> userSet(userBundles.begin(), userBundles.end());
    std::vector<AgentDescriptor> list;
    for (const auto& app : apps) {
        if (!app.bundleID)
            continue;
        const std::string& bundle = *app.bundleID;
        const std::string lower = lowercased(bundle);
        const bool agent = isKnownGUIAgent(bundle) || userSet.contains(bundle) ||
                           lower.find("lmstudio") != std::string::npos ||
                           lower.find("ollama") != std::string::npos;
        if (!agent)
            continue;
        auto [it, added] = guiAppIDs_.try_emplace(bundle, Uuid());
        if (added)
            it->second = Uuid::random();
        AgentDescriptor d;
        d.id = it->second;
        d.kind = AgentKind::guiApp;
        d.name = app.name;
        d.detail = bundle;
        d.status = AgentStatus::running;
        d.pid = app.pid;
        d.bundleID = bundle;
        list.push_back(std::move(d));
    }
    return list;
}

} // namespace zelto
