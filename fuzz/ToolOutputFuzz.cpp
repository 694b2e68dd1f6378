// What the host reads from the tools it runs, as any output may come: the first byte picks the
// parser, the rest is the tool's output.
//   0  `lsof -nP -iTCP -sTCP:LISTEN` -> listeners: one per port, sorted by port;
//   1  a probed page -> its title: non-empty, trimmed, without "<";
//   2  `ps -axo pid=,tty=,command=` (and the same text as `ps -axo pid=,comm=`) -> the agents
//      among the rows: on a "/dev/" terminal, each identifier once, stable from scan to scan;
//   3  `lsof -a -d cwd -Fn -p ...` -> working folders;
//   4  `tmux list-panes -a -F "#{pane_tty} #{pane_id}"` -> panes on a "/dev/" tty with an id;
//   5  `tmux capture-pane -p -J` -> the text without trailing empty lines, a prefix of the input.
// A produced list must also travel to a client: the service and external-agent lists encode as
// their control messages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "host/agents/ProcessDiscovery.h"
#include "host/agents/TmuxTerminalBridge.h"
#include "host/services/scan/ServiceListing.h"
#include "kit/protocol/ControlCoder.h"

using namespace zelto;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ToolOutputFuzz: %s\n", what);
    std::abort();
}

void checkEncodes(const ControlMessage& message) {
    try {
        (void)ControlCoder::decode(ControlCoder::encode(message));
    } catch (const EncodeError&) {
        fail("a parsed list cannot be sent to a client");
    } catch (const DecodeError&) {
        fail("a parsed list is sent in a form a client cannot read");
    }
}

void checkLsof(std::string_view output) {
    const auto listeners = parseLsofListeners(output);
    for (std::size_t i = 1; i < listeners.size(); ++i)
        if (listeners[i - 1].port >= listeners[i].port)
            fail("listeners not one per port in port order");
}

void checkTitle(std::string_view html) {
    const auto title = extractPageTitle(html);
    if (!title)
        return;
    if (title->empty() || title->find('<') != std::string::npos)
        fail("a title that is empty or holds <");
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (isSpace(title->front()) || isSpace(title->back()))
        fail("a title not trimmed");
}

void checkProcesses(std::string_view output) {
    const auto rows = ProcessDiscovery::parsePS(output);
    const auto execs = ProcessDiscovery::parseComm(output);
    for (const auto& row : rows)
        (void)ProcessDiscovery::classify(row.command, std::nullopt);
    const auto agents = ProcessDiscovery::agentsFrom(rows, execs, 1, {"/dev/pts/9"}, {2});
    std::set<Uuid> ids;
    for (const auto& agent : agents) {
        if (!agent.tty || !agent.tty->starts_with("/dev/"))
            fail("an agent without a /dev/ terminal");
        if (agent.tty == "/dev/pts/9" || agent.pid == 1 || agent.pid == 2)
            fail("an excluded agent was kept");
        if (!ids.insert(agent.id).second)
            fail("two agents with one identifier");
    }
    if (ProcessDiscovery::agentsFrom(rows, execs, 1, {"/dev/pts/9"}, {2}) != agents)
        fail("the same rows give other agents");
    checkEncodes(ControlMessage::ExternalAgentList{agents});
}

void checkLsofCwd(std::string_view output) {
    // A folder line may hold anything, even nothing; only the parsing itself is checked.
    (void)ProcessDiscovery::parseLsofCwd(output);
}

void checkPanes(std::string_view output) {
    for (const auto& [tty, pane] : TmuxTerminalBridge::parsePanes(output))
        if (!tty.starts_with("/dev/") || pane.empty() || tty.find('\n') != std::string::npos ||
            pane.find('\n') != std::string::npos)
            fail("a pane without a /dev/ tty or an id, or with a line break");
}

void checkPaneText(std::string_view text) {
    const std::string trimmed = TmuxTerminalBridge::trimTrailingEmptyLines(text);
    if (trimmed.ends_with('\n') || !text.starts_with(trimmed))
        fail("trailing lines left, or text changed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
    case 0:
        checkLsof(output);
        break;
    case 1:
        checkTitle(output);
        break;
    case 2:
        checkProcesses(output);
        break;
    case 3:
        checkLsofCwd(output);
        break;
    case 4:
        checkPanes(output);
        break;
    case 5:
        checkPaneText(output);
        break;
    }
    return 0;
}
