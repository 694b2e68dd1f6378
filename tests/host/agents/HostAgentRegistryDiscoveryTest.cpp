// The registry's list of sessions found on disk: the first pass at start, the periodic refresh,
// and a resumed session listed once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "host/agents/HostAgentRegistry.h"
#include "host/agents/StandInAgents.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/host/agents/AgentRowDash.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using M = ControlMessage;
using test::kRowDash;
using test::writeFile;
// A UUID-form id, so the Claude row's id is this value parsed rather than a derived one.
const std::string kClaudeID = "0d5b1c9e-7f3a-4c2b-9e8d-112233445566";

class RegistryDiscoveryTest : public ::testing::Test {
protected:
    // A 30 ms discovery interval gives several refreshes within each test's waits.
    void SetUp() override {
        HostAgentRegistry::Options options;
        options.pty.shell = "/bin/sh";
        options.discoveryHome = home.path();
        options.discoveryInterval = 30ms;
        // The registry's timer may still be running this when the test ends: it holds what it
        // fills, not the fixture.
        options.broadcast = [received = received_](const ControlMessage& m) {
            // Only agent lists are recorded, and nothing is recorded once TearDown has cleared
            // listening.
            if (!m.as<M::AgentList>() || !received->listening)
                return;
            std::lock_guard lock(received->mutex);
            received->lists.push_back(m.as<M::AgentList>()->payload);
            received->changed.notify_all();
        };
        registry = std::make_shared<HostAgentRegistry>(
            std::make_shared<TrustStore>(data.path()), std::make_shared<StandInAgentCatalog>(),
            std::make_shared<StandInHostExtrasStore>(), std::make_shared<StandInTerminalBridge>(),
            options);
    }
    void TearDown() override {
        registry->stop();
        // Work already on the registry's queue (a first pass, a timer's run) and the hops of
        // ending agents may still broadcast: recording stops on the queue itself, before the
        // fixture that records broadcasts goes.
        std::promise<void> drained;
        registry->currentList([&](std::vector<AgentDescriptor>) {
            received_->listening = false;
            drained.set_value();
        });
        // Waiting here keeps the fixture alive until the queued callback has turned recording off.
        drained.get_future().wait();
    }

    static void touch(const fs::path& file, double seconds) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
    // A Claude Code transcript for a project folder inside the home folder.
    fs::path claudeSession(const std::string& folder, const std::string& id, double seconds,
                           const std::string& summary) {
        // The folder is made under the temporary home and is returned as the project path the rows
        // should show.
        const fs::path real = home.path() / folder;
        fs::create_directories(real);
        std::string name = real.string();
        // The project folder name is the real path with every non-alphanumeric byte turned into
        // '-'. For example, /t/work/web_app becomes -t-work-web-app.
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '-';
        const fs::path file = home.path() / ".claude/projects" / name / (id + ".jsonl");
        fs::create_directories(file.parent_path());
        // The summary record is what becomes the row's preview.
        writeFile(file, R"({"type":"summary","summary":")" + summary + "\"}\n");
        touch(file, seconds);
        return real;
    }
    fs::path codexSession(const std::string& relative, const std::string& id,
                          const std::string& folder, double seconds) {
        const fs::path file = home.path() / ".codex/sessions" / relative;
        fs::create_directories(file.parent_path());
        // The cwd is recorded as a path under home, but that folder is never created.
        const fs::path real = home.path() / folder;
        writeFile(file, R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" +
                            real.string() + "\"}}\n");
        touch(file, seconds);
        return real;
    }

    // Waits up to 10 seconds for a recorded list that matches. When several match, the last one
    // received wins, and nullopt means none came in time.
    std::optional<std::vector<AgentDescriptor>>
    waitForList(const std::function<bool(const std::vector<AgentDescriptor>&)>& match) {
        std::unique_lock lock(mutex);
        std::optional<std::vector<AgentDescriptor>> found;
        changed.wait_for(lock, 10s, [&] {
            for (const auto& l : lists)
                if (match(l))
                    found = l;
            return found.has_value();
        });
        return found;
    }
    std::size_t listCount() {
        std::lock_guard lock(mutex);
        return lists.size();
    }

    test::TempDir home{"zelto-home"};
    test::TempDir data{"zelto-data"};
    std::shared_ptr<HostAgentRegistry> registry;
    struct Received {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::vector<AgentDescriptor>> lists;
        std::atomic<bool> listening{true};
    };
    // The broadcast lambda holds its own share of this, so a late broadcast after the fixture is
    // gone still writes into live memory.
    const std::shared_ptr<Received> received_ = std::make_shared<Received>();
    // These aliases let the helpers use the shared state by short names.
    std::mutex& mutex = received_->mutex;
    std::condition_variable& changed = received_->changed;
    std::vector<std::vector<AgentDescriptor>>& lists = received_->lists;
};

TEST_F(RegistryDiscoveryTest, ListsTheSessionsOnDiskFromTheFirstPass) {
    const auto web = claudeSession("work/web_app", kClaudeID, 2000, "Fix the login form");
    const auto api = codexSession("2026/03/04/rollout-1.jsonl", "rollout-1", "work/api", 3000);
    registry->start();
    const auto list = waitForList([](const auto& l) { return l.size() == 2; });
    ASSERT_TRUE(list);

    // The Codex file dated 3000 is newer than the Claude one dated 2000.
    const auto& codex = (*list)[0]; // newest first
    EXPECT_EQ(codex.id, Uuid::stable("codex:rollout-1"));
    EXPECT_EQ(codex.kind, AgentKind::claudeCode);
    EXPECT_EQ(codex.tool, AgentTool::codex);
    EXPECT_EQ(codex.name, "Codex" + kRowDash + "api");
    EXPECT_EQ(codex.status, AgentStatus::exited);
    EXPECT_EQ(codex.projectPath, api.string());
    EXPECT_EQ(codex.preview, std::nullopt);

    const auto& claude = (*list)[1];
    EXPECT_EQ(claude.id, *Uuid::parse(kClaudeID));
    EXPECT_EQ(claude.tool, AgentTool::claude);
    EXPECT_EQ(claude.name, "Claude Code" + kRowDash + "web_app");
    EXPECT_EQ(claude.detail, "session " + kClaudeID + kRowDash + web.string());
    EXPECT_EQ(claude.lastActivity, Date{2000});
    EXPECT_EQ(claude.preview, "Fix the login form");
    EXPECT_EQ(claude.projectPath, web.string());
}

TEST_F(RegistryDiscoveryTest, SendsTheListAgainOnlyWhenARefreshChangedIt) {
    claudeSession("a", kClaudeID, 2000, "first");
    registry->start();
    ASSERT_TRUE(waitForList([](const auto& l) { return l.size() == 1; }));
    // At a 30 ms interval this covers several refreshes. A count still at one shows an unchanged
    // list is not sent again.
    std::this_thread::sleep_for(200ms); // several refreshes of an unchanged disk
    EXPECT_EQ(listCount(), 1u);

    // Dated 5000, this new session is the newest, so it must lead the next list.
    codexSession("new.jsonl", "later", "b", 5000);
    const auto list = waitForList([](const auto& l) { return l.size() == 2; });
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].id, Uuid::stable("codex:later"));
    EXPECT_EQ(listCount(), 2u);
}

TEST_F(RegistryDiscoveryTest, ASessionTheHostResumesIsListedOnceAsItsAgent) {
    const auto web = claudeSession("web", kClaudeID, 2000, "summary");
    registry->start();
    ASSERT_TRUE(waitForList([](const auto& l) { return l.size() == 1; }));
    registry->handle(AgentCommand{AgentCommand::AdoptClaudeSession{kClaudeID, web.string()}},
                     std::make_shared<test::RecordingSink>());
    // Only one row with a pid means the host's agent took the disk row's place under the same id,
    // instead of both being listed.
    const auto list = waitForList([](const auto& l) { return l.size() == 1 && l[0].pid; });
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].id, *Uuid::parse(kClaudeID));
    EXPECT_EQ((*list)[0].kind, AgentKind::claudeCode);
    EXPECT_EQ((*list)[0].name, "Claude Code" + kRowDash + "web");
}

} // namespace
} // namespace zelto
