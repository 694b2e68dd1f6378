/*
 * Scanning happens in two stages. `reader` builds a closure that runs the process scan, asks the
 * bridge for tabs only when some agent sits on a terminal, and looks up each agent's working
 * folder. `apply` then takes that reading on the owning queue, marks each agent, rebuilds the
 * by-id index and returns the agents sorted by name. `find` answers only from the index built by
 * the latest `apply`.
 */
#include "host/agents/ExternalAgentScan.h"

#include <algorithm>

#include "host/agents/ProcessDiscovery.h"

namespace zelto {

std::function<ExternalAgentScan::Reading()>
ExternalAgentScan::reader(std::set<std::string> ttys, std::set<std::int32_t> pids) const {
    // The closure captures scan_ and the bridge's shared_ptr by value, so it can run on another
    // queue without touching this object.
    return [scan = scan_, bridge = bridge_, ttys = std::move(ttys), pids = std::move(pids)] {
        Reading reading;
        reading.agents = scan(ttys, pids);
        // The tabs only tell which agents can be adopted: with no agent on a terminal the bridge
        // is not asked.
        const bool onTerminal = std::any_of(reading.agents.begin(), reading.agents.end(),
                                            [](const ExternalAgent& agent) { return agent.tty; });
        if (bridge && onTerminal)
            reading.tabs = bridge->mapTerminals();
        // A set drops duplicate pids, so each process's folder is looked up once.
        std::set<std::int32_t> wanted;
        for (const auto& agent : reading.agents)
            wanted.insert(agent.pid);
        const std::vector<std::int32_t> folderPIDs(wanted.begin(), wanted.end());
        reading.folders = ProcessDiscovery::cwdByPID(folderPIDs);
        return reading;
    };
}

std::vector<ExternalAgent>
ExternalAgentScan::apply(std::vector<ExternalAgent> agents,
                         const std::map<std::string, TerminalKind>& tabs,
                         const std::map<std::int32_t, std::string>& folders) {
    for (auto& agent : agents) {
        // Both fields are reset first, so an agent whose tty is absent from tabs, or mapped to
        // unknown, comes out not adoptable.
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

    // Rebuilt from scratch, so `find` never returns an agent from an older scan. The pointers it
    // handed out last time die here.
    byID_.clear();
    for (const auto& agent : agents)
        byID_.emplace(agent.id, agent); // the first of one id counts
    // A stable sort keeps the scan's order among agents with equal names.
    std::stable_sort(
        agents.begin(), agents.end(),
        [](const ExternalAgent& a, const ExternalAgent& b) { return a.name < b.name; });
    return agents;
}

const ExternalAgent* ExternalAgentScan::find(const Uuid& id) const {
    auto it = byID_.find(id);
    return it == byID_.end() ? nullptr : &it->second;
}

} // namespace zelto
