// The tmux terminal bridge: the tmux runs it makes (against a scripted runner), the pane listing
// and text rules, the once-only refusal report, and a round trip through a private tmux server.
#include "host/agents/TmuxTerminalBridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/TmuxServer.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

// Answers each tmux run by its subcommand and records every argument vector.
struct ScriptedTmux {
    // The run callback takes this lock before it records an argument vector and looks up an
    // answer; the tests read runs afterwards without taking it.
    std::mutex mutex;
    std::vector<std::vector<std::string>> runs;
    // Keyed by tmux subcommand; a subcommand with no entry gets an exit status of 0 and empty
    // output.
    std::map<std::string, ProcessResult> answers;

    // With a socket, the bridge is expected to put "-S" and the path right after "tmux". With
    // readServerProcess off, every listing must come from a list-panes run.
    TmuxTerminalBridge::Options options(std::optional<std::string> socket = std::nullopt) {
        TmuxTerminalBridge::Options o;
        o.socketPath = std::move(socket);
        o.readServerProcess = false; // this runner is the server
        o.run = [this](const ProcessRequest& request) {
            std::lock_guard lock(mutex);
            runs.push_back(request.argv);
            // Each run must carry a ten-second timeout; a different one fails the test, but the
            // run is still answered.
            EXPECT_EQ(request.timeout, 10s);
            // Locates the subcommand: "tmux -S /tmp/s list-panes" puts it at index 3, and "tmux
            // list-panes" puts it at index 1; at() throws if the vector is shorter.
            const std::size_t sub = request.argv.size() > 1 && request.argv[1] == "-S" ? 3 : 1;
            auto it = answers.find(request.argv.at(sub));
            if (it != answers.end())
                return it->second;
            ProcessResult ok;
            ok.exitStatus = 0;
            return ok;
        };
        return o;
    }
    static ProcessResult output(std::string text) {
        ProcessResult r;
        r.exitStatus = 0;
        r.standardOutput = std::move(text);
        return r;
    }
    static ProcessResult failure(std::string error) {
        ProcessResult r;
        r.exitStatus = 1;
        r.standardError = std::move(error);
        return r;
    }
};

// The listing run expected when no socket is given; each output line holds a pane's tty, a space
// and its pane id.
const std::vector<std::string> kListPanes{"tmux", "list-panes", "-a", "-F",
                                          "#{pane_tty} #{pane_id}"};

TEST(TmuxTerminalBridgeParse, PaneListingKeepsOnlyTerminalPaths) {
    // Of these lines only two pairs survive. Blank and lone "\r" lines yield nothing, and the
    // leading spaces and trailing "\r" around "/dev/pts/4 %12" are dropped. "missing value" and
    // "pts/6 %3" are not /dev paths, and "/dev/pts/5" has no pane id.
    auto panes = TmuxTerminalBridge::parsePanes(
        "/dev/pts/3 %0\n\n\r\n  /dev/pts/4 %12\r\nmissing value\n/dev/pts/5\npts/6 %3\n");
    const std::vector<std::pair<std::string, std::string>> expected{{"/dev/pts/3", "%0"},
                                                                    {"/dev/pts/4", "%12"}};
    EXPECT_EQ(panes, expected);
    // Only trailing empty lines go: the blank line between "a" and "b" and the spaces after "b"
    // stay, and an all-empty input becomes "".
    EXPECT_EQ(TmuxTerminalBridge::trimTrailingEmptyLines("a\n\nb  \n\n\n"), "a\n\nb  ");
    EXPECT_EQ(TmuxTerminalBridge::trimTrailingEmptyLines("\n\n"), "");
}

TEST(TmuxTerminalBridge, MapsEveryPaneAsATerminalTab) {
    ScriptedTmux tmux;
    tmux.answers["list-panes"] = ScriptedTmux::output("/dev/pts/3 %0\n/dev/pts/9 %4\n");
    // The socket "/tmp/s" must show up in the listing run as "-S /tmp/s".
    TmuxTerminalBridge bridge(true, nullptr, tmux.options("/tmp/s"));
    const std::map<std::string, TerminalKind> expected{{"/dev/pts/3", TerminalKind::terminalApp},
                                                       {"/dev/pts/9", TerminalKind::terminalApp}};
    // Every listed pane maps its tty to terminalApp, whatever the pane id.
    EXPECT_EQ(bridge.mapTerminals(), expected);
    ASSERT_EQ(tmux.runs.size(), 1u);
    EXPECT_EQ(tmux.runs[0], (std::vector<std::string>{"tmux", "-S", "/tmp/s", "list-panes", "-a",
                                                      "-F", "#{pane_tty} #{pane_id}"}));
}

TEST(TmuxTerminalBridge, ReadsThePaneOfTheTTY) {
    ScriptedTmux tmux;
    tmux.answers["list-panes"] = ScriptedTmux::output("/dev/pts/3 %0\n/dev/pts/9 %4\n");
    tmux.answers["capture-pane"] = ScriptedTmux::output("line 1\n$ codex\n\n\n\n");
    TmuxTerminalBridge bridge(true, nullptr, tmux.options());
    // The tty selects pane %4 from the listing, and the three trailing empty lines of the capture
    // are trimmed.
    EXPECT_EQ(bridge.readContents("/dev/pts/9", TerminalKind::terminalApp), "line 1\n$ codex");
    ASSERT_EQ(tmux.runs.size(), 2u);
    EXPECT_EQ(tmux.runs[0], kListPanes);
    EXPECT_EQ(tmux.runs[1],
              (std::vector<std::string>{"tmux", "capture-pane", "-p", "-J", "-t", "%4"}));
    // A tty no pane has reads as the empty text, without a capture.
    EXPECT_EQ(bridge.readContents("/dev/pts/1", TerminalKind::terminalApp), "");
    // The count rises from 2 to 3, so the listing ran again for this read but no capture followed.
    EXPECT_EQ(tmux.runs.size(), 3u);
    // Nothing runs for an unknown terminal.
    EXPECT_EQ(bridge.readContents("/dev/pts/9", TerminalKind::unknown), std::nullopt);
    EXPECT_EQ(tmux.runs.size(), 3u);
    // A failed capture is no reading.
    tmux.answers["capture-pane"] = ScriptedTmux::failure("can't find pane: %4\n");
    // A pane that is listed but fails to capture gives nullopt, unlike the "" of a tty with no
    // pane.
    EXPECT_EQ(bridge.readContents("/dev/pts/9", TerminalKind::terminalApp), std::nullopt);
}

TEST(TmuxTerminalBridge, SendsBytesAsHexInChunksOfOneKibibyte) {
    ScriptedTmux tmux;
    tmux.answers["list-panes"] = ScriptedTmux::output("/dev/pts/3 %7\n");
    TmuxTerminalBridge bridge(true, nullptr, tmux.options());

    bridge.sendText("/dev/pts/3", TerminalKind::terminalApp, "hi \"x\"", true);
    ASSERT_EQ(tmux.runs.size(), 2u);
    // Each byte goes as two lowercase hex digits after -H, so the quotes need no escaping; the
    // true flag appends "0d" for Enter.
    EXPECT_EQ(tmux.runs[1], (std::vector<std::string>{"tmux", "send-keys", "-t", "%7", "-H", "68",
                                                      "69", "20", "22", "78", "22", "0d"}));
    tmux.runs.clear();
    // With the flag false, no "0d" follows the byte.
    bridge.sendText("/dev/pts/3", TerminalKind::terminalApp, "y", false);
    EXPECT_EQ(tmux.runs.at(1),
              (std::vector<std::string>{"tmux", "send-keys", "-t", "%7", "-H", "79"}));
    tmux.runs.clear();
    // Control bytes go through as they are; 2500 bytes make three runs.
    Bytes raw(2500, 0x1b);
    raw.back() = 0xff;
    bridge.sendRaw("/dev/pts/3", TerminalKind::terminalApp, raw);
    // One listing run plus three send runs.
    ASSERT_EQ(tmux.runs.size(), 4u);
    EXPECT_EQ(tmux.runs[1].size(), 5u + 1024u);
    EXPECT_EQ(tmux.runs[2].size(), 5u + 1024u);
    EXPECT_EQ(tmux.runs[3].size(), 5u + 452u);
    // Index 5 is the first hex byte, just after "-H".
    EXPECT_EQ(tmux.runs[1][5], "1b");
    EXPECT_EQ(tmux.runs[3].back(), "ff");
    tmux.runs.clear();
    // Empty input, an unknown terminal and a tty without a pane send nothing.
    bridge.sendRaw("/dev/pts/3", TerminalKind::terminalApp, {});
    bridge.sendRaw("/dev/pts/3", TerminalKind::unknown, {'a'});
    // The empty input and the unknown terminal run nothing, not even a listing.
    EXPECT_TRUE(tmux.runs.empty());
    bridge.sendRaw("/dev/pts/8", TerminalKind::terminalApp, {'a'});
    // The listing runs, but /dev/pts/8 has no pane, so no send-keys follows.
    EXPECT_EQ(tmux.runs.size(), 1u);
}

TEST(TmuxTerminalBridge, DisabledRunsNothing) {
    ScriptedTmux tmux;
    // A bridge built with false maps nothing, reads nullopt and sends nothing, without running
    // tmux once.
    TmuxTerminalBridge bridge(false, nullptr, tmux.options());
    EXPECT_FALSE(bridge.isEnabled());
    EXPECT_TRUE(bridge.mapTerminals().empty());
    EXPECT_EQ(bridge.readContents("/dev/pts/1", TerminalKind::terminalApp), std::nullopt);
    bridge.sendText("/dev/pts/1", TerminalKind::terminalApp, "x", true);
    bridge.sendRaw("/dev/pts/1", TerminalKind::terminalApp, {'x'});
    EXPECT_TRUE(tmux.runs.empty());
}

TEST(TmuxTerminalBridge, ARefusalIsReportedOncePerProcess) {
    ScriptedTmux tmux;
    // The refusal appears only as the text tmux writes to standard error.
    tmux.answers["list-panes"] = ScriptedTmux::failure("access NOT ALLOWED by policy\n");
    std::vector<WireError> errors;
    const auto record = [&](const WireError& e) { errors.push_back(e); };
    TmuxTerminalBridge bridge(true, record, tmux.options());
    // Both the mapping and the read meet the refusal, yet only one error is recorded.
    EXPECT_TRUE(bridge.mapTerminals().empty());
    EXPECT_EQ(bridge.readContents("/dev/pts/1", TerminalKind::terminalApp), std::nullopt);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "agent.automation");
    EXPECT_EQ(errors[0].message, "tmux did not let Zelto Host control its panes; run Zelto Host as "
                                 "the user who owns the tmux server, then try adopting again.");
    // Other failures report nothing.
    ScriptedTmux other;
    other.answers["list-panes"] = ScriptedTmux::failure("unknown option -- a\n");
    // It shares the same record callback, so a report from this bridge would raise the count above
    // one.
    TmuxTerminalBridge quiet(true, record, other.options());
    EXPECT_TRUE(quiet.mapTerminals().empty());
    EXPECT_EQ(quiet.readContents("/dev/pts/1", TerminalKind::terminalApp), std::nullopt);
    EXPECT_EQ(errors.size(), 1u);
    // No server is no tabs, not a failure: every tty reads as a closed tab.
    ScriptedTmux none;
    // tmux's "no server running" answer is treated as an empty listing rather than a failure.
    none.answers["list-panes"] = ScriptedTmux::failure("no server running on /tmp/x\n");
    TmuxTerminalBridge empty(true, nullptr, none.options());
    EXPECT_TRUE(empty.mapTerminals().empty());
    // Here the read gives "" rather than the nullopt of the other failures.
    EXPECT_EQ(empty.readContents("/dev/pts/1", TerminalKind::terminalApp), "");
}

TEST(TmuxTerminalBridge, AMissingProgramYieldsNothing) {
    TmuxTerminalBridge::Options options;
    // No run callback is set, so the bridge launches this path itself; the launch cannot succeed,
    // which shows as no tabs and no reading.
    options.program = "/nonexistent/tmux";
    TmuxTerminalBridge bridge(true, nullptr, options);
    EXPECT_TRUE(bridge.mapTerminals().empty());
    EXPECT_EQ(bridge.readContents("/dev/pts/1", TerminalKind::terminalApp), std::nullopt);
}

TEST(TmuxTerminalBridgeLive, TypesIntoAndReadsAPrivateServer) {
    if (!test::TmuxServer::available())
        GTEST_SKIP() << "tmux is not installed";
    // The first pane runs cat, which prints back each line it reads.
    test::TmuxServer server("cat");
    ASSERT_TRUE(server.started());
    std::atomic<int> runs{0};
    TmuxTerminalBridge::Options options;
    options.socketPath = server.socketPath();
    // Counts the tmux runs the bridge makes while still running them for real, so the test can
    // check that listings need none.
    options.run = [&](const ProcessRequest& request) {
        ++runs;
        return ProcessRunner::run(request);
    };
    TmuxTerminalBridge bridge(true, nullptr, options);
    // The pane's program is read from /proc, where it shows its pane once it has started.
    decltype(bridge.mapTerminals()) map;
    // Polls until the single pane shows up in the mapping.
    ASSERT_TRUE(test::eventually([&] {
        map = bridge.mapTerminals();
        return map.size() == 1;
    })) << map.size()
        << " terminals mapped";
    const std::string tty = map.begin()->first;
    EXPECT_EQ(tty, server.firstPaneTTY());
    EXPECT_EQ(map.begin()->second, TerminalKind::terminalApp);
    // The tabs are read from the server's process, as tmux lists its panes, with no tmux run.
    EXPECT_EQ(runs, 0);
    // A split pane and a new window bring the server to three panes.
    ASSERT_TRUE(server.tmux({"split-window", "-d", "sleep 600"}).succeeded());
    ASSERT_TRUE(server.tmux({"new-window", "-d", "sleep 600"}).succeeded());
    std::map<std::string, TerminalKind> listed;
    // The expected map is built from the server's own listing, parsed by the same parsePanes
    // rules.
    for (auto& [paneTTY, pane] : TmuxTerminalBridge::parsePanes(
             server.tmux({"list-panes", "-a", "-F", "#{pane_tty} #{pane_id}"}).standardOutput))
        listed[paneTTY] = TerminalKind::terminalApp;
    EXPECT_EQ(listed.size(), 3u);
    // The bridge picks up the new panes, and the check below shows it did so without a run.
    EXPECT_TRUE(test::eventually([&] { return bridge.mapTerminals() == listed; }));
    EXPECT_EQ(runs, 0);

    // The text holds a two-byte UTF-8 character and quotes; the true flag adds Enter.
    bridge.sendText(tty, TerminalKind::terminalApp, "caf\xC3\xA9 \"quoted\"", true);
    std::optional<std::string> text;
    // Polls every 20 ms and keeps the last reading, so the EXPECT below reports it if the text
    // never arrives.
    test::eventually(
        [&] {
            text = bridge.readContents(tty, TerminalKind::terminalApp);
            return text == "caf\xC3\xA9 \"quoted\"\ncaf\xC3\xA9 \"quoted\"";
        },
        test::kEventuallyTimeout, 20ms);
    // The terminal echoes the line, then cat prints it back; empty lines below are gone.
    EXPECT_EQ(text, "caf\xC3\xA9 \"quoted\"\ncaf\xC3\xA9 \"quoted\"");

    // Without the server there are no tabs: the tab reads as a closed one. (The server ends
    // after kill-server has answered; a command that meets it on its way out fails otherwise.)
    server.tmux({"kill-server"});
    ASSERT_TRUE(test::eventually([&] {
        // Either error text means no server answers on the socket any more.
        const auto error = server.tmux({"has-session"}).standardError;
        return error.starts_with("no server running") || error.starts_with("error connecting to");
    })) << "the tmux server did not end";
    // Resets the counter so the checks below count only what runs after the server is gone.
    runs = 0;
    EXPECT_TRUE(bridge.mapTerminals().empty());
    EXPECT_EQ(runs, 0); // no socket, no server: nothing to ask
    // The tty's tab now reads as closed, as "", not as a failed read.
    EXPECT_EQ(bridge.readContents(tty, TerminalKind::terminalApp), "");
}

TEST(TmuxTerminalBridgeParse, ListeningSocketOfAPath) {
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00000000 0001 03 3001 /tmp/t/sock\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 3002 /tmp/t/sock\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 3003 /tmp/t/sock2\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 3004\n";
    // Of the two rows for "/tmp/t/sock", only the second, which differs in Flags and St, gives its
    // inode. The row for "/tmp/t/sock2" is not taken for "/tmp/t/sock".
    EXPECT_EQ(TmuxTerminalBridge::listeningSocketInode(table, "/tmp/t/sock"), 3002u);
    // A path no row names gives nullopt.
    EXPECT_EQ(TmuxTerminalBridge::listeningSocketInode(table, "/tmp/t/other"), std::nullopt);
}

} // namespace
} // namespace zelto
