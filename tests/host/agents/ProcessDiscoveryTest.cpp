#include "host/agents/ProcessDiscovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace PD = ProcessDiscovery;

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
    EXPECT_EQ(PD::parsePS(output), expected);
}

TEST(ProcessDiscoveryParse, ExecutableTable) {
    auto comm = PD::parseComm("  1 systemd\n 20 codex\nbad line\n30\n 20 node\n 40 my tool\n");
    const std::map<std::int32_t, std::string> expected{
        {1, "systemd"}, {20, "node"}, {40, "my tool"}};
    EXPECT_EQ(comm, expected);
}

TEST(ProcessDiscoveryParse, LsofFieldOutput) {
    EXPECT_EQ(PD::parseLsofCwd("p123\nfcwd\nn/Users/a/proj\n"),
              (std::map<std::int32_t, std::string>{{123, "/Users/a/proj"}}));
    // A continuation line is appended to the path before it; a name before any process is
    // ignored; a bad "p" line is a continuation too; an empty name is kept; a later name of the
    // same process replaces the earlier one.
    EXPECT_EQ(PD::parseLsofCwd("n/orphan\np7\nn/first\nfcwd\nn/a/odd\nmore\npX\n\np8\nn\n"),
              (std::map<std::int32_t, std::string>{{7, "/a/odd\nmore\npX"}, {8, ""}}));
    EXPECT_TRUE(PD::parseLsofCwd("").empty());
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
