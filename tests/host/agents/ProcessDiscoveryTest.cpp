#include "host/agents/ProcessDiscovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "host/base/ProcessRunner.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToolOutputReading.h"

namespace zelto {
namespace {

namespace PD = ProcessDiscovery;

} // namespace

namespace ProcessDiscovery {
void PrintTo(const PSRow& row, std::ostream* out) {
    *out << row.pid << " [" << row.tty << "] [" << row.command << "]";
}
} // namespace ProcessDiscovery

namespace {

TEST(ProcessDiscoveryClassify, RecognitionTable) {
    struct Case {
        std::string command;
        std::optional<std::string> exec;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"claude", std::nullopt, "Claude"},
        {"  codex --full-auto", std::nullopt, "Codex"},
        {"", std::nullopt, std::nullopt},
        {" \t ", std::nullopt, std::nullopt},
        // The host's own processes, in any letter case.
        {"codex --profile Zelto", std::nullopt, std::nullopt},
        {"/opt/ZELTO/bin/claude", std::nullopt, std::nullopt},
        // Inside an application bundle, even with the base name claude.
        {"claude", "/Applications/Claude.app/Contents/MacOS/claude", std::nullopt},
        {"/Applications/Claude.app/Contents/MacOS/claude", std::nullopt, std::nullopt},
        // The executable path decides before the command's first token.
        {"Codex exec", "/opt/homebrew/bin/Codex", "Codex"},
        {"bash", "/usr/local/bin/cursor-agent", "Cursor Agent"},
        // A login shell's leading hyphen is dropped.
        {"-aider", std::nullopt, "Aider"},
        // Python modules.
        {"python3 -m aider --model x --yes", "/usr/bin/python3", "Aider"},
        {"python3.11 -m llm chat", "python3.11", "LLM"},
        {"python3 -m", "python3", std::nullopt},
        {"python3 -m http.server", "python3", std::nullopt},
        // The word search over the arguments.
        {"node /usr/local/bin/codex exec", "node", "Codex"},
        {"node /usr/local/bin/claude", "node", std::nullopt},
        {"node my-codex-tool", "node", std::nullopt},
        {"node codex2", "node", std::nullopt},
        {"node codex.js", "node", "Codex"},
        {"node tool_codex", "node", std::nullopt},
        {"node ãcodex", "node", std::nullopt},
        // The word list's order decides, not the position in the command.
        {"node aider codex", "node", "Codex"},
        // A match on the executable wins over words.
        {"ollama run codex", "/usr/bin/ollama", "Ollama"},
        {"vim notes.txt", "vim", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> exec;
        if (c.exec)
            exec = *c.exec;
        EXPECT_EQ(PD::classify(c.command, exec), c.expected) << c.command;
    }
}

TEST(ProcessDiscoveryStableID, IsTheMd5OfTheProcessAndTerminal) {
    EXPECT_EQ(PD::stableID(4242, "/dev/pts/3").string(), "AE37CA00-2051-856C-8959-3A4F900AD583");
    EXPECT_EQ(PD::stableID(4242, "/dev/pts/3"), PD::stableID(4242, "/dev/pts/3"));
    EXPECT_NE(PD::stableID(4242, "/dev/pts/3"), PD::stableID(4242, "/dev/pts/4"));
    // MD5("zelto-external:1:-"), the form without a terminal.
    EXPECT_NE(PD::stableID(1, std::nullopt), PD::stableID(1, "-x"));
    EXPECT_EQ(PD::stableID(1, std::nullopt), PD::stableID(1, "-"));
}

TEST(ProcessDiscoveryParse, ProcessListTable) {
    const std::string output = "    1 ?        /sbin/init splash\n"
                               "\n"
                               " 4242 pts/3    codex   --model  o3 \n"
                               "+17 pts/1 claude\n"
                               "x12 pts/1 claude\n"
                               "99999999999 pts/1 claude\n"
                               "13 pts/2\n"
                               "-5 ttys003 aider";
    const std::vector<PD::PSRow> expected{
        {1, "?", "       /sbin/init splash"},
        {4242, "pts/3", "   codex   --model  o3 "},
        {17, "pts/1", "claude"},
        {-5, "ttys003", "aider"},
    };
    EXPECT_EQ(ToolOutput::parsePS(output), expected);
}

TEST(ProcessDiscoveryParse, ExecutableTable) {
    auto comm =
        ToolOutput::parseComm("  1 systemd\n 20 codex\nbad line\n30\n 20 node\n 40 my tool\n");
    const std::map<std::int32_t, std::string> expected{
        {1, "systemd"}, {20, "node"}, {40, "my tool"}};
    EXPECT_EQ(comm, expected);
}

TEST(ProcessDiscoveryParse, LsofFieldOutput) {
    EXPECT_EQ(ToolOutput::parseLsofCwd("p123\nfcwd\nn/Users/a/proj\n"),
              (std::map<std::int32_t, std::string>{{123, "/Users/a/proj"}}));
    // A continuation line is appended to the path before it; a name before any process is
    // ignored; a bad "p" line is a continuation too; an empty name is kept; a later name of the
    // same process replaces the earlier one.
    EXPECT_EQ(ToolOutput::parseLsofCwd("n/orphan\np7\nn/first\nfcwd\nn/a/odd\nmore\npX\n\np8\nn\n"),
              (std::map<std::int32_t, std::string>{{7, "/a/odd\nmore\npX"}, {8, ""}}));
    EXPECT_TRUE(ToolOutput::parseLsofCwd("").empty());
}

TEST(ProcessDiscoveryListing, CommandTextAsPsPrintsIt) {
    struct Case {
        std::string arguments;
        std::string name;
        char state;
        std::string expected;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases{
        {"codex\0--model\0o3\0"s, "node", 'S', "codex --model o3"},
        // An empty argument leaves two spaces; a line feed is a space.
        {"sh\0\0-c\0a\nb\0"s, "sh", 'S', "sh  -c a b"},
        // Other control characters, broken UTF-8 (a mark per byte) and unassigned characters
        // are marks; other characters stay.
        {"x\ty\x01z\x7f\0caf\xC3\xA9 \xE2\x9C\x93\0\xFF\xFE\0\xC2\x80\0\xEF\xBF\xBF\0\xE2\x9C\0"s,
         "x", 'S', "x?y?z? caf\xC3\xA9 \xE2\x9C\x93 ?? ? ? ??"},
        // No arguments: a kernel thread, a zombie.
        {"", "kthreadd", 'S', "[kthreadd]"},
        {"", "claude", 'Z', "[claude] <defunct>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PD::commandText(c.arguments, c.name, c.state), c.expected) << c.expected;

    // Arguments read only in part end in an ellipsis, and a character the cut split is left out
    // (whole ones, and bytes that were broken anyway, stay as they would).
    const std::vector<Case> cut{
        {"codex\0--model\0o"s, "node", 'S', "codex --model o\xE2\x80\xA6"},
        {"codex\0"s, "node", 'S', "codex\xE2\x80\xA6"},
        {"caf\xC3"s, "x", 'S', "caf\xE2\x80\xA6"},
        {"caf\xC3\xA9"s, "x", 'S', "caf\xC3\xA9\xE2\x80\xA6"},
        {"a\xE2\x9C"s, "x", 'S', "a\xE2\x80\xA6"},
        {"a\xF0\x9F\x98"s, "x", 'S', "a\xE2\x80\xA6"},
        {"a\xF0\x9F\x98\x80"s, "x", 'S', "a\xF0\x9F\x98\x80\xE2\x80\xA6"},
        {"a\x80\x80"s, "x", 'S', "a??\xE2\x80\xA6"},
    };
    for (const auto& c : cut)
        EXPECT_EQ(PD::commandText(c.arguments, c.name, c.state, true), c.expected) << c.expected;
}

// Runs a program and returns its standard output (empty when it cannot run).
std::string outputOf(std::vector<std::string> argv) {
    try {
        ProcessRequest request{.argv = std::move(argv)};
        // ps writes characters as a UTF-8 locale shows them.
        request.environment = {{"LC_ALL", "C.UTF-8"}};
        return ProcessRunner::run(request).standardOutput;
    } catch (const ProcessError&) {
        return {};
    }
}

TEST(ProcessDiscoveryListing, ReadsWhatPsAndLsofPrintOfTheSameProcesses) {
    if (outputOf({"ps", "-o", "pid=", "-p", "1"}).empty() ||
        !std::filesystem::exists("/usr/bin/lsof"))
        GTEST_SKIP() << "ps or lsof is not installed";
    // An agent on a terminal of its own, in a folder of its own, with odd arguments; a process
    // without a terminal; a zombie.
    const test::TempDir folder("zelto-listing");
    const auto agent = ProcessRunner::spawnInTerminal(TerminalRequest{
        .argv = {"/bin/bash", "-c",
                 "exec -a codex /bin/sh -c 'sleep 60' x '' $'a\\tb' 'caf\xC3\xA9' '--model  o3'"},
        .workingDirectory = folder.path()});
    const pid_t loose = ::fork();
    if (loose == 0) {
        ::execl("/bin/sleep", "aider", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    const auto own = static_cast<std::int32_t>(::getpid());
    const std::set<std::int32_t> ours{agent.pid, loose, zombie, own};
    const auto cleanup = [&] {
        for (const pid_t pid : {static_cast<pid_t>(agent.pid), loose, zombie}) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(agent.masterFD);
        if (agent.pidFD >= 0)
            ::close(agent.pidFD);
    };
    // Both programs have started theirs, and the zombie has ended.
    const auto settled = test::eventually([&] {
        const auto listing = PD::readProcessList();
        int ready = 0;
        for (const auto& row : listing.rows)
            ready += (row.pid == agent.pid && row.command.ends_with("--model  o3")) ||
                     (row.pid == loose && row.command.ends_with("aider 60")) ||
                     (row.pid == zombie && row.command.ends_with("<defunct>"));
        return ready == 3;
    });
    if (!settled) {
        cleanup();
        FAIL() << "the processes did not start";
    }

    const auto listing = PD::readProcessList();
    std::vector<PD::PSRow> fromProc;
    for (const auto& row : listing.rows)
        if (ours.contains(row.pid))
            fromProc.push_back(row);
    std::vector<PD::PSRow> fromPs;
    for (auto& row : ToolOutput::parsePS(outputOf({"ps", "-axo", "pid=,tty=,command="})))
        if (ours.contains(row.pid))
            fromPs.push_back(std::move(row));
    EXPECT_EQ(fromProc, fromPs);
    ASSERT_EQ(fromProc.size(), 4u);
    // The scan's reading, of the processes on a terminal only, has the agent's row alone.
    std::vector<PD::PSRow> onTerminals;
    for (const auto& row : PD::readProcessList(true).rows)
        if (ours.contains(row.pid))
            onTerminals.push_back(row);
    ASSERT_EQ(onTerminals.size(), 1u);
    EXPECT_EQ(onTerminals[0].pid, agent.pid);
    EXPECT_NE(std::find(fromProc.begin(), fromProc.end(), onTerminals[0]), fromProc.end());

    std::string pids;
    for (const auto pid : ours)
        pids += (pids.empty() ? "" : ",") + std::to_string(pid);
    auto execFromPs = ToolOutput::parseComm(outputOf({"ps", "-o", "pid=,comm=", "-p", pids}));
    std::map<std::int32_t, std::string> execFromProc;
    for (const auto pid : ours)
        execFromProc[pid] = listing.execByPID.at(pid);
    EXPECT_EQ(execFromProc, execFromPs);

    // The agents and their folders come out the same either way.
    const auto agents = PD::agentsFrom(fromProc, execFromProc, own, {}, {});
    EXPECT_EQ(agents, PD::agentsFrom(fromPs, execFromPs, own, {}, {}));
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].name, "Codex");
    EXPECT_EQ(agents[0].tty, agent.ttyName);
    // After ps's padding of the terminal column.
    EXPECT_EQ(agents[0].command, std::string(8 - (agent.ttyName.size() - 5), ' ') +
                                     "codex -c sleep 60 x  a?b caf\xC3\xA9 --model  o3");
    const auto folders = PD::cwdByPID({agent.pid, loose});
    EXPECT_EQ(folders, ToolOutput::parseLsofCwd(
                           outputOf({"lsof", "-a", "-d", "cwd", "-Fn", "-p",
                                     std::to_string(agent.pid) + "," + std::to_string(loose)})));
    EXPECT_EQ(folders.at(agent.pid), std::filesystem::canonical(folder.path()).string());
    cleanup();
}

// A process on a terminal started with about 1 MiB of arguments (a real sleep named codex): the
// scan reads the head of its command line only, still knows it as an agent, and lists it with a
// command of bounded size.
TEST(ProcessDiscoveryListing, AHugeCommandLineIsListedByItsHead) {
    const std::string zeros(65536, '0');
    std::vector<std::string> argv{"/bin/bash", "-c", "exec -a codex /bin/sleep 60 \"$@\"", "x"};
    for (int i = 0; i < 16; ++i)
        argv.push_back(zeros);
    const test::TempDir folder("zelto-huge");
    const auto agent = ProcessRunner::spawnInTerminal(
        TerminalRequest{.argv = argv, .workingDirectory = folder.path()});
    const auto cleanup = [&] {
        ::kill(agent.pid, SIGKILL);
        ::waitpid(agent.pid, nullptr, 0);
        ::close(agent.masterFD);
        if (agent.pidFD >= 0)
            ::close(agent.pidFD);
    };
    std::optional<PD::PSRow> row;
    const bool listed = test::eventually([&] {
        for (auto& r : PD::readProcessList(true).rows)
            if (r.pid == agent.pid && r.command.find("codex 60 0") != std::string::npos)
                row = std::move(r);
        return row.has_value();
    });
    if (!listed) {
        cleanup();
        FAIL() << "the process did not start";
    }
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::size_t pad = 8 - std::min<std::size_t>(8, agent.ttyName.size() - 5);
    EXPECT_EQ(row->command, std::string(pad, ' ') + "codex 60 " +
                                std::string(PD::kCommandLineHead - 9, '0') + ellipsis);
    const auto agents = PD::scan({}, {});
    cleanup();
    const auto found = std::find_if(agents.begin(), agents.end(),
                                    [&](const ExternalAgent& a) { return a.pid == agent.pid; });
    ASSERT_NE(found, agents.end());
    EXPECT_EQ(found->name, "Codex");
    EXPECT_EQ(found->command, row->command);
}

TEST(ProcessDiscoveryScan, RowsBecomeAgentsOnTheirTerminals) {
    const std::vector<PD::PSRow> rows{
        {10, "pts/3", "codex"},       // listed
        {11, "?", "codex"},           // no terminal
        {12, " ?? ", "claude"},       // no terminal
        {13, "pts/4", "claude"},      // excluded terminal
        {14, "pts/5", "aider"},       // excluded pid
        {99, "pts/6", "claude"},      // the host itself
        {15, "/dev/ttys009", "vim"},  // no agent
        {16, "ttys003", "node x"},    // the executable decides
        {10, "pts/3", "codex again"}, // the same id twice
    };
    const std::map<std::int32_t, std::string> exec{{16, "/usr/bin/goose"}};
    auto agents = PD::agentsFrom(rows, exec, 99, {"/dev/pts/4"}, {14});
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].pid, 10);
    EXPECT_EQ(agents[0].name, "Codex");
    EXPECT_EQ(agents[0].tty, "/dev/pts/3");
    EXPECT_EQ(agents[0].id, PD::stableID(10, "/dev/pts/3"));
    EXPECT_EQ(agents[0].terminal, TerminalKind::unknown);
    EXPECT_FALSE(agents[0].adoptable);
    EXPECT_EQ(agents[0].cwd, std::nullopt);
    EXPECT_EQ(agents[1].name, "Goose");
    EXPECT_EQ(agents[1].tty, "/dev/ttys003");
}

TEST(ProcessDiscoveryScan, WorkingFoldersOfLiveProcesses) {
    EXPECT_TRUE(PD::cwdByPID({}).empty());
    const auto own = static_cast<std::int32_t>(::getpid());
    auto folders = PD::cwdByPID({own, 0, -3});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[own], std::filesystem::current_path().string());
}

TEST(ProcessDiscoveryScan, TheRealProcessListHasNoTerminalFreeAgents) {
    // Whatever runs on this machine, every listed agent has a terminal path and never is us.
    for (const auto& agent : PD::scan({}, {})) {
        ASSERT_TRUE(agent.tty.has_value());
        EXPECT_TRUE(agent.tty->starts_with("/dev/")) << *agent.tty;
        EXPECT_NE(agent.pid, ::getpid());
    }
}

} // namespace
} // namespace zelto
