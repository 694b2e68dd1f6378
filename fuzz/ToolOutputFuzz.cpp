// What the host reads from the programs it talks to, as any output may come: the first byte picks
// the reader, the rest is the output.
//   0  a probed page -> its title: non-empty, trimmed, without "<";
//   1  the process listing's rows, one a line as "<pid> <tty> <command>" (any command line a user
//      may start) -> the agents among them: on a "/dev/" terminal, each identifier once, stable
//      from scan to scan;
//   2  `tmux list-panes -a -F "#{pane_tty} #{pane_id}"` -> panes on a "/dev/" tty with an id;
//   3  `tmux capture-pane -p -J` -> the text without trailing empty lines, a prefix of the input.
// A produced agent list must also travel to a client: it encodes as its control message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/agents/ProcessDiscovery.h"
#include "host/agents/TmuxTerminalBridge.h"
#include "host/services/scan/ServiceListing.h"
#include "kit/base/AsciiText.h"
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
    std::vector<ProcessDiscovery::PSRow> rows;
    std::map<std::int32_t, std::string> execs;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const auto line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        const auto words = spaceSeparatedWords(line);
        if (words.size() < 3)
            continue;
        const auto pid = static_cast<std::int32_t>(asciiDecimal(words[0]).value_or(0) & 0xffffff);
        const auto command = line.substr(static_cast<std::size_t>(words[2].data() - line.data()));
        rows.push_back({pid, std::string(words[1]), std::string(command)});
        execs[pid] = std::string(words[2]);
    }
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
    switch (data[0] % 4) {
    case 0:
        checkTitle(output);
        break;
    case 1:
        checkProcesses(output);
        break;
    case 2:
        checkPanes(output);
        break;
    case 3:
        checkPaneText(output);
        break;
    }
    return 0;
}
