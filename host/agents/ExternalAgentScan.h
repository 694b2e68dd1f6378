#pragma once
// The agent processes the user started in terminals outside the host, as the latest scan found
// them: each with the kind of terminal that shows it, whether the terminal bridge reaches its tab
// (only then can it be adopted), and its working folder, kept by id until the next scan. A scan
// reads the process list, the bridge's tabs (asked only when an agent is on a terminal) and the
// processes' folders off the registry's queue; its reading is applied on the registry's queue.
//
// Threads: every member is called on the registry's queue ("zelto.agents"). The function `reader`
// returns runs on another queue ("zelto.agents.disk"); it holds only the scan function and the
// bridge, whose tools it runs to completion.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/agents/TerminalBridge.h"
#include "kit/models/Agents.h"

namespace zelto {

class ExternalAgentScan {
public:
    // Finds the agent processes, given the terminals and process ids to leave out.
    using ScanProcesses = std::function<std::vector<ExternalAgent>(
        const std::set<std::string>& ttys, const std::set<std::int32_t>& pids)>;

    struct Reading {
        std::vector<ExternalAgent> agents;
        std::map<std::string, TerminalKind> tabs;
        std::map<std::int32_t, std::string> folders;
    };

    ExternalAgentScan(ScanProcesses scan, std::shared_ptr<TerminalBridge> bridge)
        : scan_(std::move(scan)), bridge_(std::move(bridge)) {}

    // Reads what a scan that leaves out these terminals and processes finds.
    std::function<Reading()> reader(std::set<std::string> ttys, std::set<std::int32_t> pids) const;
    // Marks each agent with its terminal, whether it can be adopted and its folder, keeps them by
    // id (the first of one id counts), and returns them sorted by name.
    std::vector<ExternalAgent> apply(std::vector<ExternalAgent> agents,
                                     const std::map<std::string, TerminalKind>& tabs,
                                     const std::map<std::int32_t, std::string>& folders);
    // The agent of that id in the latest scan, or null.
    const ExternalAgent* find(const Uuid& id) const;

    // The list clients were last sent or given.
    const std::vector<ExternalAgent>& lastList() const { return lastList_; }
    void setLastList(std::vector<ExternalAgent> list) { lastList_ = std::move(list); }

private:
    const ScanProcesses scan_;
    const std::shared_ptr<TerminalBridge> bridge_;
    std::map<Uuid, ExternalAgent> byID_;
    std::vector<ExternalAgent> lastList_;
};

} // namespace zelto
