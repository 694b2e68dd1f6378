// The external scan's reading: the terminal bridge is asked for its tabs only when an agent runs
// on a terminal, since the tabs only mark such agents adoptable.
#include "host/agents/ExternalAgentScan.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zelto {
namespace {

// The bridge maps one terminal, /dev/pts/900, as a terminal tab and counts how often its map is
// asked for.
struct CountingBridge final : TerminalBridge {
    std::atomic<int> maps{0};
    bool isEnabled() const override { return true; }
    std::map<std::string, TerminalKind> mapTerminals() override {
        ++maps;
        return {{"/dev/pts/900", TerminalKind::terminalApp}};
    }
    std::optional<std::string> readContents(const std::string&, TerminalKind) override {
        return "";
    }
    void sendText(const std::string&, TerminalKind, const std::string&, bool) override {}
    void sendRaw(const std::string&, TerminalKind, const Bytes&) override {}
};

// Every agent uses pid 999999 and the name Codex. Only its tty differs: none, or the terminal the
// bridge maps.
TEST(ExternalAgentScanTest, AsksTheBridgeOnlyForAgentsOnTerminals) {
    const auto agent = [](std::optional<std::string> tty) {
        ExternalAgent a;
        a.pid = 999999;
        a.name = "Codex";
        a.tty = std::move(tty);
        return a;
    };
    struct Case {
        const char* name;
        std::vector<ExternalAgent> found;
        int maps;
        std::size_t tabs;
    };
    const std::vector<Case> cases{
        {"no agent", {}, 0, 0},
        {"an agent without a terminal", {agent(std::nullopt)}, 0, 0},
        {"an agent on a terminal", {agent(std::nullopt), agent("/dev/pts/900")}, 1, 1},
    };
    for (const auto& c : cases) {
        // A fresh bridge per case keeps each call count separate.
        auto bridge = std::make_shared<CountingBridge>();
        ExternalAgentScan scan([found = c.found](const auto&, const auto&) { return found; },
                               bridge);
        // reader returns a function, and the scan and the bridge are only consulted when that
        // function is called.
        auto reading = scan.reader({}, {})();
        EXPECT_EQ(bridge->maps, c.maps) << c.name;
        EXPECT_EQ(reading.tabs.size(), c.tabs) << c.name;
        // apply marks as adoptable exactly the agents whose tty is among the tabs read, so the
        // count equals the number of tabs.
        const auto marked = scan.apply(reading.agents, reading.tabs, reading.folders);
        EXPECT_EQ(std::count_if(marked.begin(), marked.end(),
                                [](const ExternalAgent& a) { return a.adoptable; }),
                  static_cast<long>(c.tabs))
            << c.name;
    }
}

} // namespace
} // namespace zelto
