// The list rows of sessions found on disk: order, ids, which are live, and the live sets taken
// from the external scan.
#include "host/agents/DiscoveredSessionList.h"

#include <gtest/gtest.h>

#include "tests/host/agents/AgentRowDash.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::kRowDash;
// All session dates are given as ages before this fixed now, and descriptors gets the same Date,
// so boundaries such as 119 and 120 seconds are exact.
constexpr double kNow = 1'800'000'000;

// These ids are in UUID form, so Claude rows can take them as their row ids and resumedSessionID
// can recognise them after a flag.
const std::string kOld = "11111111-1111-4111-8111-111111111111";
const std::string kMid = "22222222-2222-4222-8222-222222222222";
const std::string kNew = "33333333-3333-4333-8333-333333333333";

// The returned session's date lies ageSeconds before kNow. A larger age means an older session.
DiscoveredAgentSession session(AgentTool tool, const std::string& id, const std::string& folder,
                               double ageSeconds, std::optional<std::string> preview = {}) {
    return {tool, id, folder, Date{kNow - ageSeconds}, std::move(preview)};
}

// The live sets, with the working folders the agents were made with.
LiveAgentSets liveOf(const std::vector<ExternalAgent>& agents) {
    // This stands in for the folder lookup by pid. Each agent with a cwd maps its pid to that
    // folder, and an agent without a cwd gets no entry, so liveSets sees no folder for it.
    std::map<std::int32_t, std::string> folders;
    for (const auto& a : agents)
        if (a.cwd)
            folders[a.pid] = *a.cwd;
    return DiscoveredSessionList::liveSets(agents, folders);
}

// The statuses come out in row order, which after merged is newest first.
std::vector<AgentStatus> statuses(const std::vector<AgentDescriptor>& rows) {
    std::vector<AgentStatus> out;
    for (const auto& r : rows)
        out.push_back(r.status);
    return out;
}

// Only pid, name, command and cwd matter to the live sets. The random id keeps agents apart.
ExternalAgent agent(std::int32_t pid, const std::string& name, const std::string& command,
                    std::optional<std::string> cwd) {
    ExternalAgent a;
    a.id = Uuid::random();
    a.pid = pid;
    a.name = name;
    a.command = command;
    a.cwd = std::move(cwd);
    return a;
}

// Each case runs the full path: merged, then liveOf, then descriptors. A live session is running
// while its last change is under 120 seconds old and idle from 120 seconds on. A session that is
// not live is exited.
TEST(DiscoveredSessionRows, LiveOnlyWhereAProcessOfTheToolWorks) {
    using S = AgentStatus;
    // The three sessions share folder /p. Only the newest one's age can be changed, which is what
    // the 119 and 120 second cases need.
    const auto three = [](double newest = 10) {
        return std::vector<DiscoveredAgentSession>{
            session(AgentTool::claude, kNew, "/p", newest),
            session(AgentTool::claude, kMid, "/p", 500),
            session(AgentTool::claude, kOld, "/p", 900),
        };
    };
    const struct {
        const char* what;
        std::vector<DiscoveredAgentSession> sessions;
        std::vector<ExternalAgent> agents;
        std::vector<S> expected;
    } cases[] = {
        {"no process: all exited", three(), {}, {S::exited, S::exited, S::exited}},
        {"a claude process resuming none: the newest is live",
         three(),
         {agent(10, "Claude", "claude", "/p")},
         {S::running, S::exited, S::exited}},
        {"a claude process resuming the oldest: only the oldest is live",
         three(),
         {agent(10, "Claude", "claude --resume " + kOld, "/p")},
         {S::exited, S::exited, S::idle}},
        {"two processes, one resuming the oldest: the newest and the oldest",
         three(),
         {agent(10, "Claude", "claude -r " + kOld, "/p"), agent(11, "Claude", "claude", "/p")},
         {S::exited, S::exited, S::idle}},
        {"a resumed session is live in whatever folder the process works",
         three(),
         {agent(10, "Claude", "claude --resume=" + kMid, "/elsewhere")},
         {S::exited, S::idle, S::exited}},
        {"last change 119 s ago: running",
         three(119),
         {agent(10, "Claude", "claude", "/p")},
         {S::running, S::exited, S::exited}},
        {"last change 120 s ago: idle",
         three(120),
         {agent(10, "Claude", "claude", "/p")},
         {S::idle, S::exited, S::exited}},
        {"a codex process does not make claude sessions live",
         three(),
         {agent(10, "Codex", "codex", "/p")},
         {S::exited, S::exited, S::exited}},
        {"each tool claims its own newest session of the folder",
         {session(AgentTool::codex, "rollout-1", "/p", 5),
          session(AgentTool::claude, kNew, "/p", 6),
          session(AgentTool::codex, "rollout-0", "/p", 7)},
         {agent(10, "Codex", "codex", "/p"), agent(11, "Claude", "claude", "/p")},
         {S::running, S::running, S::exited}},
        {"a process with no pid counts for nothing",
         three(),
         {agent(0, "Claude", "claude --resume " + kOld, "/p")},
         {S::exited, S::exited, S::exited}},
        {"a process whose name names no tool counts for nothing",
         three(),
         {agent(10, "Aider", "aider --resume " + kOld, "/p")},
         {S::exited, S::exited, S::exited}},
        {"a process without a working folder makes no folder live",
         three(),
         {agent(10, "Claude", "claude", std::nullopt)},
         {S::exited, S::exited, S::exited}},
        {"folders are compared in canonical form",
         three(),
         {agent(10, "Claude", "claude", "/p/./sub/../")},
         {S::running, S::exited, S::exited}},
    };
    // The empty second argument to merged means there are no Codex sessions. The empty set given
    // to descriptors means no session is dropped as one the host resumed.
    for (const auto& c : cases) {
        const auto discovered = DiscoveredSessions::merged(c.sessions, {});
        const auto live = liveOf(c.agents);
        const auto rows = DiscoveredSessionList::descriptors(discovered, {}, live, Date{kNow});
        EXPECT_EQ(statuses(rows), c.expected) << c.what;
    }
}

// One Claude and one Codex session are merged with no live sets, so both rows are exited. The
// Claude session is newer (30 seconds against 40), so it comes first.
TEST(DiscoveredSessionRows, DescribeEachSession) {
    const auto discovered = DiscoveredSessions::merged(
        {session(AgentTool::claude, kNew, "/home/ann/web-app/", 30, "Fix the build")},
        {session(AgentTool::codex, "rollout-7", "/home/ann/api", 40)});
    const auto rows =
        DiscoveredSessionList::descriptors(discovered, {}, LiveAgentSets{}, Date{kNow});
    ASSERT_EQ(rows.size(), 2u);

    // The name uses the last folder component with the trailing slash dropped. Detail and
    // projectPath keep the folder exactly as recorded, slash included.
    AgentDescriptor claude;
    claude.id = *Uuid::parse(kNew);
    claude.kind = AgentKind::claudeCode;
    claude.name = "Claude Code" + kRowDash + "web-app";
    claude.detail = "session " + kNew + kRowDash + "/home/ann/web-app/";
    claude.status = AgentStatus::exited;
    claude.lastActivity = Date{kNow - 30};
    claude.preview = "Fix the build";
    claude.tool = AgentTool::claude;
    claude.projectPath = "/home/ann/web-app/";
    EXPECT_EQ(rows[0], claude);

    // A Codex session is listed as kind claudeCode with the tool codex; its id is not a UUID.
    AgentDescriptor codex;
    // The id is derived from "codex:" plus the session id, so the same Codex session maps to the
    // same row id on every scan. The preview stays unset.
    codex.id = Uuid::stable("codex:rollout-7");
    codex.kind = AgentKind::claudeCode;
    codex.name = "Codex" + kRowDash + "api";
    codex.detail = "session rollout-7" + kRowDash + "/home/ann/api";
    codex.status = AgentStatus::exited;
    codex.lastActivity = Date{kNow - 40};
    codex.tool = AgentTool::codex;
    codex.projectPath = "/home/ann/api";
    EXPECT_EQ(rows[1], codex);
}

// A session whose id is in the host's resumed set gets no discovered row. The lower-case id
// written here is matched against the parsed Uuid given to descriptors.
TEST(DiscoveredSessionRows, ASessionTheHostResumedIsLeftToItsOwnRow) {
    const std::string lower = "abcdef01-2345-4678-89ab-cdef01234567";
    const auto discovered = DiscoveredSessions::merged(
        {session(AgentTool::claude, lower, "/p", 1), session(AgentTool::claude, kOld, "/p", 2)},
        {});
    const auto rows = DiscoveredSessionList::descriptors(discovered, {*Uuid::parse(lower)},
                                                         LiveAgentSets{}, Date{kNow});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, *Uuid::parse(kOld));
}

// The ages are x1 10, c1 20, x2 20, x3 20 and c2 50, so rows go from youngest to oldest. At the
// 20-second tie, c1 precedes x2 and x3, which keep their own order. canonicalFolders runs parallel
// to sessions.
TEST(DiscoveredSessionRows, MergesNewestFirstClaudeBeforeCodexOnTies) {
    const auto discovered = DiscoveredSessions::merged(
        {session(AgentTool::claude, "c1", "/a", 20), session(AgentTool::claude, "c2", "/b", 50)},
        {session(AgentTool::codex, "x1", "/c", 10), session(AgentTool::codex, "x2", "/d", 20),
         session(AgentTool::codex, "x3", "/e", 20)});
    std::vector<std::string> ids;
    for (const auto& s : discovered.sessions)
        ids.push_back(s.sessionID);
    EXPECT_EQ(ids, (std::vector<std::string>{"x1", "c1", "x2", "x3", "c2"}));
    EXPECT_EQ(discovered.canonicalFolders,
              (std::vector<std::string>{"/c", "/a", "/d", "/e", "/b"}));
}

// For an existing path, canonicalFolder resolves links and dot components. For a path that does
// not exist, it only drops ".", "..", and a trailing slash as text.
TEST(DiscoveredSessionRows, FoldersReachedThroughLinksAreTheSameProject) {
    test::TempDir dir("zelto-canonical");
    fs::create_directories(dir.path() / "real/proj");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    const std::string real = fs::canonical(dir.path() / "real/proj").string();
    EXPECT_EQ(DiscoveredSessionList::canonicalFolder((dir.path() / "link/proj/").string()), real);
    EXPECT_EQ(DiscoveredSessionList::canonicalFolder((dir.path() / "link/x/../proj").string()),
              real);
    EXPECT_EQ(DiscoveredSessionList::canonicalFolder("/no/such/./folder/../place/"),
              "/no/such/place");

    const auto discovered = DiscoveredSessions::merged(
        {session(AgentTool::claude, kNew, (dir.path() / "link/proj").string(), 1)}, {});
    // This process is named in lower case yet still counts as claude. Its real folder matches the
    // session recorded through the link.
    const auto live = liveOf({agent(5, "claude", "claude", real)});
    EXPECT_EQ(statuses(DiscoveredSessionList::descriptors(discovered, {}, live, Date{kNow})),
              std::vector<AgentStatus>{AgentStatus::running});
}

// livePIDs leaves out Aider, whose name names no tool, and pid -1. OpenCode is kept even without a
// folder. Codex's "/b/" is stored as "/b", and the quotes around the resumed id are stripped.
TEST(DiscoveredSessionRows, LiveSetsFromTheExternalScan) {
    const std::vector<ExternalAgent> agents{
        agent(10, "Claude", "claude --resume '" + kOld + "'", "/a"),
        agent(11, "Codex", "node /usr/bin/codex", "/b/"),
        agent(12, "OpenCode", "opencode", std::nullopt),
        agent(13, "Aider", "aider", "/c"),
        agent(-1, "Claude", "claude", "/d"),
    };
    // Only the agents of a tool with a real process are looked up.
    EXPECT_EQ(DiscoveredSessionList::livePIDs(agents), (std::vector<std::int32_t>{10, 11, 12}));
    const auto live = liveOf(agents);
    EXPECT_EQ(live.sessionIDs, std::set<std::string>{kOld});
    EXPECT_EQ(live.projects(AgentTool::claude), std::set<std::string>{"/a"});
    EXPECT_EQ(live.projects(AgentTool::codex), std::set<std::string>{"/b"});
    EXPECT_TRUE(live.projects(AgentTool::opencode).empty());
    // A tool with no live folder gets no map entry, yet projects still answers with an empty set.
    EXPECT_FALSE(live.projectsByTool.contains(AgentTool::opencode));
    EXPECT_TRUE(liveOf({}).sessionIDs.empty());
}

// Single or double quotes around the id are removed, and its case is kept as written. Runs of
// spaces count as one separator. Without a flag, or when the next word is no full UUID, there is
// no id.
TEST(ResumedSessionID, ReadsTheSessionACommandLineResumes) {
    const std::string upper = "ABCDEF01-2345-4678-89AB-CDEF01234567";
    const struct {
        std::string command;
        std::optional<std::string> id;
    } cases[] = {
        {"claude --resume '" + kOld + "'", kOld},
        {"claude --resume \"" + upper + "\" --verbose", upper},
        {"claude --resume=" + kOld, kOld},
        {"claude --resume='" + kOld + "'", kOld},
        {"claude -r " + kOld, kOld},
        {"claude --continue " + kMid, kMid},
        {"claude   --resume    " + kOld, kOld},
        // A word after --resume that is no UUID; a later UUID is not resumed.
        {"claude --resume latest " + kOld, std::nullopt},
        // Only spaces separate words.
        {"claude --resume\t" + kOld, std::nullopt},
        {"claude --resume", std::nullopt},
        {"claude " + kOld, std::nullopt},
        // The separate form is looked for first.
        {"claude --resume=" + kMid + " -r " + kOld, kOld},
        {"claude --resume " + kOld.substr(1), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiscoveredSessionList::resumedSessionID(c.command), c.id) << c.command;
}

// Trailing slashes are ignored. "/" stays "/", a name without a slash comes back whole, and an
// empty path gives an empty result.
TEST(DiscoveredSessionRows, LastPathComponent) {
    EXPECT_EQ(DiscoveredSessionList::lastPathComponent("/home/ann/web-app"), "web-app");
    EXPECT_EQ(DiscoveredSessionList::lastPathComponent("/home/ann/web-app//"), "web-app");
    EXPECT_EQ(DiscoveredSessionList::lastPathComponent("/"), "/");
    EXPECT_EQ(DiscoveredSessionList::lastPathComponent("proj"), "proj");
    EXPECT_EQ(DiscoveredSessionList::lastPathComponent(""), "");
}

} // namespace
} // namespace zelto
