// The agent list of the registry: building it, sending it when it changed, the periodic refresh
// of the sessions found on disk and of which of them are live, and the reaping of old exited
// agents. Runs on the registry's queue.
#include <algorithm>
#include <set>

#include "host/agents/ClaudeCodeDiscovery.h"
#include "host/agents/CodexDiscovery.h"
#include "host/agents/HostAgentRegistry.h"
#include "host/agents/ProcessDiscovery.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"
#include "kit/base/TextHelpers.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

// Hops onto the registry's queue, where hosted_, adopted_, discovered_ and guiApps_ are changed,
// before building. If the registry is gone by the time the hop runs, the completion is never
// called.
void HostAgentRegistry::currentList(ListCompletion completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
        if (auto self = weak.lock())
            completion(self->buildList());
    });
}

// Builds the list in a fixed order: hosted agents, adopted terminal tabs, the sessions found on
// disk, then the GUI applications. The disk sessions are built from discovered_ together with the
// hosted terminal ids, the live sets from the last external scan and the current wall time.
std::vector<AgentDescriptor> HostAgentRegistry::buildList() {
    std::vector<AgentDescriptor> list;
    // Only hosted terminals go into this set; adopted tabs are never added to it.
    std::set<Uuid> ptyIDs;
    for (const auto& agent : hosted_) {
        list.push_back(descriptor(agent));
        ptyIDs.insert(agent.terminal->id);
    }
    for (const auto& tab : adopted_)
        list.push_back(descriptor(tab));
    auto sessions = DiscoveredSessionList::descriptors(discovered_, ptyIDs, live_,
                                                       Date::fromTimePoint(clock_->wallNow()));
    list.insert(list.end(), std::make_move_iterator(sessions.begin()),
                std::make_move_iterator(sessions.end()));
    list.insert(list.end(), guiApps_.begin(), guiApps_.end());
    return list;
}

// The tool comes from the command line, and from the display name only when the command yields
// none. A project path set on the agent wins over the terminal's folder.
AgentDescriptor HostAgentRegistry::descriptor(const Agent& agent) {
    auto& terminal = *agent.terminal;
    AgentDescriptor d;
    d.id = terminal.id;
    d.kind = agent.kind;
    d.name = terminal.displayName;
    d.detail = agent.detail;
    d.status = terminal.status();
    d.pid = terminal.processID();
    d.lastActivity = terminal.lastActivity();
    d.preview = terminal.previewLine();
    d.tool = inferAgentTool(terminal.command);
    if (!d.tool)
        d.tool = inferAgentTool(terminal.displayName);
    d.projectPath = agent.projectPath ? agent.projectPath : terminal.folder();
    return d;
}

// An unchanged list sends nothing. lastList_ moves only when a broadcast goes out, so every send
// carries a list that differs from the one sent before it.
void HostAgentRegistry::broadcastListIfChanged() {
    auto list = buildList();
    if (list == lastList_)
        return;
    lastList_ = list;
    broadcast(ControlMessage::AgentList{std::move(list)});
}

// The home folder is chosen before the hop: options_.discoveryHome when set, else the user's home.
// discoveryPending_ is cleared only in applyDiscovery.
void HostAgentRegistry::refreshDiscovery() {
    // The disk is read on a queue of its own: a thousand session files on a busy disk take tens
    // of milliseconds, which commands, terminal output and list requests would otherwise wait
    // for. A refresh still reading is not started twice.
    if (discoveryPending_)
        return;
    discoveryPending_ = true;
    const auto home =
        options_.discoveryHome.empty() ? HostSupportPaths::homeFolder() : options_.discoveryHome;
    // The disk work holds only a weak reference and the path. Its result hops back to the
    // registry's queue and is dropped if the registry is gone at either step.
    diskQueue_.async([weak = weak_from_this(), home] {
        std::vector<DiscoveredAgentSession> claude;
        // Claude Code sessions are tagged AgentTool::claude before being merged with the Codex
        // scan. Both scans are capped at kDiscoveryLimit.
        for (auto& s : ClaudeCodeDiscovery::scan(home, kDiscoveryLimit, kPreviewLimit))
            claude.push_back(DiscoveredAgentSession{AgentTool::claude, std::move(s.sessionID),
                                                    std::move(s.projectPath), s.modified,
                                                    std::move(s.preview)});
        // Codex sessions carry no preview.
        auto found = DiscoveredSessions::merged(std::move(claude),
                                                CodexDiscovery::scan(home, kDiscoveryLimit, 0));
        if (auto self = weak.lock())
            self->queue_.async([weak, found = std::move(found)] {
                if (auto self = weak.lock())
                    self->applyDiscovery(found);
            });
    });
}

// Clears the pending flag first so the next refresh may start. Reaping runs before the broadcast,
// so agents removed here are already missing from the list that is sent.
void HostAgentRegistry::applyDiscovery(const DiscoveredSessions& found) {
    discoveryPending_ = false;
    discovered_ = found;
    guiApps_ = scanGUIApps();
    reapExited();
    broadcastListIfChanged();
}

// live_ changes only after an external process scan, not after a disk refresh.
void HostAgentRegistry::refreshLiveClaudeProjects(
    const std::vector<ExternalAgent>& agents,
    const std::map<std::int32_t, std::string>& folderByPID) {
    live_ = DiscoveredSessionList::liveSets(agents, folderByPID);
}

// Sorts exited hosted agents newest activity first. An agent is kept only while it is among the
// first kKeptExitedAgents and its last activity is within kExitedAgentLifetime. Example: were the
// keep count 2, the third-newest exited agent is removed even if it ended a second ago.
void HostAgentRegistry::reapExited() {
    const Date now = Date::fromTimePoint(clock_->wallNow());
    struct Exited {
        Uuid id;
        Date lastActivity;
    };
    std::vector<Exited> exited;
    for (const auto& agent : hosted_)
        if (agent.terminal->status() == AgentStatus::exited)
            exited.push_back({agent.terminal->id, agent.terminal->lastActivity()});
    if (exited.empty())
        return;
    // stable_sort keeps the hosted_ order among agents with equal activity times.
    std::stable_sort(exited.begin(), exited.end(), [](const Exited& a, const Exited& b) {
        return a.lastActivity.secondsSince1970 > b.lastActivity.secondsSince1970;
    });
    // The lifetime in seconds, as a double, to compare with differences of secondsSince1970.
    const double lifetime = std::chrono::duration<double>(kExitedAgentLifetime).count();
    std::size_t removed = 0;
    for (std::size_t i = 0; i < exited.size(); ++i) {
        const bool keep =
            i < kKeptExitedAgents &&
            now.secondsSince1970 - exited[i].lastActivity.secondsSince1970 <= lifetime;
        if (keep)
            continue;
        const Uuid id = exited[i].id;
        // Each removal also drops that agent's subscriber table and sends a Removed event to
        // clients.
        std::erase_if(hosted_, [&](const Agent& a) { return a.terminal->id == id; });
        subscribers_.erase(id);
        broadcast(ControlMessage::AgentEvent{AgentEvent{AgentEvent::Removed{id}}});
        ++removed;
    }
    if (removed > 0)
        Log::agent.v("reaped " + std::to_string(removed) + " exited agent(s)");
}

} // namespace zelto
