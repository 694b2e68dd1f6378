// Agents outside the host in the registry: a copy of sleep named codex running in a pane of a
// private tmux server is found by the external scan, adopted as a bridged session, watched,
// typed into and seen to end; agents outside tmux cannot be adopted; the host's own agents are
// never external; GUI agent applications come from the running applications.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "host/agents/HostAgentRegistry.h"
#include "host/agents/StandInAgents.h"
#include "host/agents/TmuxTerminalBridge.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/TerminalPayload.h"
#include "kit/protocol/WireProtocol.h"
#include "tests/host/agents/AgentRowDash.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeScreenContent.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TmuxServer.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
namespace fs = std::filesystem;
using test::kRowDash;

class ExternalAgentsTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (!registry)
            return;
        registry->stop();
        // Work already on the registry's queue (a first pass, a timer's run) and the hops of
        // ending agents may still broadcast: recording stops on the queue itself, before the
        // fixture that records broadcasts goes.
        std::promise<void> drained;
        registry->currentList([&](std::vector<AgentDescriptor>) {
            *listening = false;
            drained.set_value();
        });
        drained.get_future().wait();
    }

    void makeRegistry(std::shared_ptr<TerminalBridge> bridge,
                      HostAgentRegistry::Options options = {}) {
        options.pty.shell = "/bin/sh";
        options.bridged.pollInterval = 50ms;
        options.broadcast = [this, listening = listening](const ControlMessage& m) {
            if (!*listening)
                return;
            std::lock_guard lock(mutex);
            sent.push_back(m);
            changed.notify_all();
        };
        registry =
            std::make_shared<HostAgentRegistry>(trust, catalog, extras, std::move(bridge), options);
    }

    // A running application with a window, known by its bundle id (on Linux, its window class).
    static ContentApplication app(std::string bundle, std::string name, std::int32_t pid) {
        return ContentApplication{std::move(bundle), std::move(name), pid, true};
    }

    // A started registry whose only agents are the GUI applications `screen` lists: no process
    // scans, and no timer runs within a test.
    void startWithGUIApplicationsOf(std::shared_ptr<test::FakeScreenContent> screen) {
        HostAgentRegistry::Options options;
        options.screen = std::move(screen);
        options.discoveryInterval = 1h;
        options.externalInterval = 1h;
        options.scanProcesses = [](const auto&, const auto&) {
            return std::vector<ExternalAgent>{};
        };
        makeRegistry(std::make_shared<StandInTerminalBridge>(), options);
        registry->start();
    }

    // A copy of sleep named codex, in a folder whose path does not name the host.
    std::string codexCopy() {
        const auto path = bin.path() / "codex";
        if (!fs::exists(path))
            fs::copy_file("/bin/sleep", path);
        return path.string();
    }

    template <class F> std::optional<M> waitForBroadcast(F match) {
        std::unique_lock lock(mutex);
        std::optional<M> found;
        changed.wait_for(lock, test::kEventuallyTimeout, [&] {
            for (const auto& m : sent)
                if (match(m)) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<AgentDescriptor> waitForListed(const Uuid& id,
                                                 std::optional<AgentStatus> status = {}) {
        std::optional<AgentDescriptor> found;
        waitForBroadcast([&](const M& m) {
            std::vector<AgentDescriptor> list;
            if (auto l = m.as<M::AgentList>())
                list = l->payload;
            else if (auto e = m.as<M::AgentEvent>())
                if (auto u = std::get_if<AgentEvent::Updated>(&e->payload.value))
                    list.push_back(u->descriptor);
            for (const auto& d : list)
                if (d.id == id && (!status || d.status == *status)) {
                    found = d;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<WireError> waitForError(const std::string& message) {
        auto m = waitForBroadcast([&](const M& m) {
            auto e = m.as<M::Error>();
            return e && e->payload.message == message;
        });
        if (!m)
            return std::nullopt;
        return m->as<M::Error>()->payload;
    }
    std::vector<ExternalAgent> requestExternal() {
        std::promise<std::vector<ExternalAgent>> answer;
        registry->requestExternalAgents(
            [&](std::vector<ExternalAgent> list) { answer.set_value(std::move(list)); });
        return answer.get_future().get();
    }
    static std::optional<ExternalAgent> onTTY(const std::vector<ExternalAgent>& list,
                                              const std::string& tty) {
        for (const auto& a : list)
            if (a.tty == tty)
                return a;
        return std::nullopt;
    }
    static std::string terminalText(const test::RecordingSink& s, const Uuid& id) {
        std::string out;
        for (const auto& f : s.frames()) {
            if (f.type != FrameType::terminal)
                continue;
            auto payload = TerminalPayload::decode(f.payload);
            if (payload.agentID == id)
                out.append(asStringView(payload.data));
        }
        return out;
    }
    static bool waitForText(const test::RecordingSink& s, const Uuid& id, const std::string& text) {
        for (int i = 0; i < 1000; ++i) {
            if (terminalText(s, id).find(text) != std::string::npos)
                return true;
            s.calls.waitForCount(s.calls.count() + 1, 10ms);
        }
        return false;
    }

    test::TempDir dir{"registry-external"};
    test::TempDir bin{"agent-bin"};
    std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>(dir.path());
    std::shared_ptr<StandInAgentCatalog> catalog = std::make_shared<StandInAgentCatalog>();
    std::shared_ptr<StandInHostExtrasStore> extras = std::make_shared<StandInHostExtrasStore>();
    std::shared_ptr<HostAgentRegistry> registry;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<M> sent;
    // Cleared on the registry's queue at the end; the broadcast holds it, not the fixture.
    std::shared_ptr<std::atomic<bool>> listening = std::make_shared<std::atomic<bool>>(true);
};

// Forty agents whose command lines are more than a message may carry (as a scan that kept whole
// command lines would report them; the limit is made small here so the test stays quick): the
// list a client gets, asked for or pushed, is the front of it that fits, and the log says how
// much was left out.
TEST_F(ExternalAgentsTest, AListAboveTheMessageLimitIsCutAndSaidSo) {
    const test::LogCapture log;
    std::vector<ExternalAgent> found;
    for (int i = 0; i < 40; ++i) {
        ExternalAgent a;
        a.id = Uuid::stable("huge " + std::to_string(i));
        a.pid = 0x7ffff000 + i; // no such process: no folder to look up
        a.name = "Codex";
        a.command = std::string(64 * 1024, 'x');
        a.tty = "/dev/pts/" + std::to_string(900 + i);
        found.push_back(std::move(a));
    }
    constexpr std::size_t kLimit = 1024 * 1024;
    HostAgentRegistry::Options options;
    options.discoveryInterval = 1h;
    options.externalInterval = 100ms;
    options.listLimit = kLimit;
    options.scanProcesses = [found](const auto&, const auto&) { return found; };
    makeRegistry(std::make_shared<StandInTerminalBridge>(), options);
    registry->start();

    const auto size = [](const std::vector<ExternalAgent>& list) {
        return ControlCoder::encode(M::ExternalAgentList{list}).size();
    };
    // Pushed by the periodic scan first (a request sets what the next push is compared with).
    const auto pushed = waitForBroadcast([](const M& m) { return m.is<M::ExternalAgentList>(); });
    ASSERT_TRUE(pushed);
    const auto& list = pushed->as<M::ExternalAgentList>()->payload;
    ASSERT_EQ(list.size(), 15u) << "16 agents of 64 KiB are more than 1 MiB";
    EXPECT_LE(size(list), kLimit);
    auto oneMore = list;
    oneMore.push_back(found[list.size()]);
    EXPECT_GT(size(oneMore), kLimit);
    EXPECT_EQ(requestExternal(), list);
    const std::string line =
        "external agents: 15 of 40 sent, the rest would not fit in one message";
    EXPECT_TRUE(test::eventually([&] { return !log.matching(line).empty(); })) << line;
    // The protocol's own limit is the default.
    EXPECT_EQ(HostAgentRegistry::Options{}.listLimit, WireProtocol::kMaxFrameLength);
}

TEST_F(ExternalAgentsTest, AnAgentInATmuxPaneIsListedAdoptedWatchedTypedIntoAndEnds) {
    if (!test::TmuxServer::available())
        GTEST_SKIP() << "tmux is not installed";
    ASSERT_EQ(bin.path().string().find("zelto"), std::string::npos);
    // The agent runs under a shell that stays when it ends, as in a user's pane.
    const auto script = bin.path() / "pane.sh";
    test::writeFile(script, "printf 'hello from the pane\\n'\n" + codexCopy() +
                                " 30\nprintf 'agent ended\\n'\nsleep 30\n");
    test::TmuxServer server("/bin/sh " + script.string());
    ASSERT_TRUE(server.started());
    const auto tty = server.firstPaneTTY();
    ASSERT_TRUE(tty);
    ASSERT_TRUE(tty->starts_with("/dev/pts/")) << *tty;

    TmuxTerminalBridge::Options bridgeOptions;
    bridgeOptions.socketPath = server.socketPath();
    HostAgentRegistry::Options options;
    options.externalInterval = 100ms;
    options.discoveryInterval = 1h;
    makeRegistry(std::make_shared<TmuxTerminalBridge>(true, nullptr, bridgeOptions), options);
    registry->start();

    // The periodic scan broadcasts the list with the agent on the pane's terminal.
    ASSERT_TRUE(waitForBroadcast([&](const M& m) {
        auto l = m.as<M::ExternalAgentList>();
        return l && onTTY(l->payload, *tty);
    }));
    auto found = onTTY(requestExternal(), *tty);
    ASSERT_TRUE(found);
    const ExternalAgent agent = *found;
    EXPECT_EQ(agent.name, "Codex");
    // The command as ps printed it, after the padding of its terminal column.
    EXPECT_TRUE(agent.command.ends_with(" " + codexCopy() + " 30")) << agent.command;
    EXPECT_EQ(agent.id, ProcessDiscovery::stableID(agent.pid, *tty));
    EXPECT_EQ(agent.terminal, TerminalKind::terminalApp);
    EXPECT_TRUE(agent.adoptable);
    EXPECT_EQ(agent.cwd, fs::current_path().string());

    // Adopted: listed as an external terminal agent, gone from the external list.
    registry->adoptExternalAgent(agent.id);
    auto listed = waitForListed(agent.id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->kind, AgentKind::externalTerminal);
    EXPECT_EQ(listed->name, "Codex");
    EXPECT_EQ(listed->detail, agent.command + kRowDash + *tty);
    EXPECT_EQ(listed->pid, agent.pid);
    EXPECT_EQ(listed->tool, AgentTool::codex);
    EXPECT_EQ(listed->projectPath, agent.cwd);
    EXPECT_TRUE(waitForBroadcast([&](const M& m) {
        auto l = m.as<M::ExternalAgentList>();
        return l && !onTTY(l->payload, *tty);
    }));
    EXPECT_FALSE(onTTY(requestExternal(), *tty));
    // A second adoption changes nothing.
    registry->adoptExternalAgent(agent.id);

    // A subscriber sees the pane's text, then what is typed into it.
    registry->handle(AgentCommand{AgentCommand::Subscribe{agent.id}}, sink);
    EXPECT_TRUE(waitForText(*sink, agent.id, "hello from the pane"));
    registry->handle(AgentCommand{AgentCommand::Prompt{agent.id, "fix the tests"}}, sink);
    EXPECT_TRUE(test::eventually(
        [&] { return server.capture().find("fix the tests") != std::string::npos; },
        test::kEventuallyTimeout, 20ms))
        << server.capture();
    EXPECT_TRUE(waitForText(*sink, agent.id, "fix the tests"));
    registry->handle(AgentCommand{AgentCommand::ResizePTY{agent.id, 10, 10}}, sink);

    // The agent's end is seen at the next poll.
    ASSERT_EQ(::kill(agent.pid, SIGTERM), 0);
    EXPECT_TRUE(waitForListed(agent.id, AgentStatus::exited));
    EXPECT_TRUE(waitForText(*sink, agent.id, "agent ended"));
}

TEST_F(ExternalAgentsTest, AgentsOutsideTmuxAndOwnAgentsAreNotAdoptable) {
    if (!test::TmuxServer::available())
        GTEST_SKIP() << "tmux is not installed";
    ASSERT_EQ(bin.path().string().find("zelto"), std::string::npos);
    // An agent on a terminal of its own, outside any tmux pane.
    auto child = ProcessRunner::spawnInTerminal(
        TerminalRequest{.argv = {codexCopy(), "30"}, .workingDirectory = bin.path()});
    test::TmuxServer server("sleep 30"); // a server whose pane holds no agent
    TmuxTerminalBridge::Options bridgeOptions;
    bridgeOptions.socketPath = server.socketPath();
    makeRegistry(std::make_shared<TmuxTerminalBridge>(true, nullptr, bridgeOptions));

    // The host's own agent running the same program is never external.
    registry->handle(
        AgentCommand{AgentCommand::Spawn{{"own", "exec " + codexCopy() + " 30", "/", {}}}}, sink);
    std::optional<AgentDescriptor> own;
    waitForBroadcast([&](const M& m) {
        if (auto l = m.as<M::AgentList>())
            for (const auto& d : l->payload)
                if (d.name == "own")
                    own = d;
        return own.has_value();
    });
    ASSERT_TRUE(own);

    std::optional<ExternalAgent> outside;
    for (const auto& a : requestExternal()) {
        EXPECT_NE(a.pid, own->pid);
        if (a.pid == child.pid)
            outside = a;
    }
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->tty, child.ttyName);
    EXPECT_EQ(outside->terminal, TerminalKind::unknown);
    EXPECT_FALSE(outside->adoptable);
    EXPECT_EQ(outside->cwd, bin.path().string());

    registry->adoptExternalAgent(outside->id);
    auto error = waitForError("Codex is not in a scriptable terminal tab");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "agent.adopt");
    const Uuid gone = Uuid::random();
    registry->adoptExternalAgent(gone);
    EXPECT_TRUE(waitForError("external agent " + gone.string() + " no longer present"));
    // Commands for an agent that was not adopted do nothing; a subscription is refused.
    registry->handle(AgentCommand{AgentCommand::Subscribe{outside->id}}, sink);
    ASSERT_TRUE(sink->calls.waitFor("send:error"));

    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.masterFD);
    if (child.pidFD >= 0)
        ::close(child.pidFD);
}

TEST_F(ExternalAgentsTest, ScanResultsAreFilledInSortedAndCached) {
    // A scripted process list: the registry adds terminal kinds, sorts by name and keeps the
    // first record of an id.
    HostAgentRegistry::Options options;
    std::set<std::string> excludedTTYs;
    options.scanProcesses = [&](const std::set<std::string>& ttys, const std::set<std::int32_t>&) {
        excludedTTYs = ttys;
        auto make = [](std::string name, std::int32_t pid, std::string tty) {
            ExternalAgent a;
            a.id = ProcessDiscovery::stableID(pid, tty);
            a.pid = pid;
            a.name = std::move(name);
            a.command = "x";
            a.tty = std::move(tty);
            return a;
        };
        return std::vector<ExternalAgent>{make("Codex", 999999, "/dev/pts/900"),
                                          make("Aider", 999998, "/dev/pts/901"),
                                          make("Codex", 999997, "/dev/pts/902")};
    };
    struct MapBridge final : TerminalBridge {
        bool isEnabled() const override { return true; }
        std::map<std::string, TerminalKind> mapTerminals() override {
            return {{"/dev/pts/900", TerminalKind::terminalApp},
                    {"/dev/pts/902", TerminalKind::unknown}};
        }
        std::optional<std::string> readContents(const std::string&, TerminalKind) override {
            return "";
        }
        void sendText(const std::string&, TerminalKind, const std::string&, bool) override {}
        void sendRaw(const std::string&, TerminalKind, const Bytes&) override {}
    };
    makeRegistry(std::make_shared<MapBridge>(), options);
    auto list = requestExternal();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Aider");
    EXPECT_EQ(list[1].pid, 999999);
    EXPECT_EQ(list[2].pid, 999997);
    EXPECT_EQ(list[0].terminal, TerminalKind::unknown);
    EXPECT_EQ(list[1].terminal, TerminalKind::terminalApp);
    EXPECT_TRUE(list[1].adoptable);
    EXPECT_EQ(list[2].terminal, TerminalKind::unknown);
    EXPECT_FALSE(list[2].adoptable);
    EXPECT_EQ(list[1].cwd, std::nullopt); // no such process

    // Adopting the one in a tab: its terminal is left out of the next scans while its process
    // lives (this one never did, so its terminal is free again at once).
    registry->adoptExternalAgent(list[1].id);
    ASSERT_TRUE(waitForListed(list[1].id));
    (void)requestExternal();
    EXPECT_FALSE(excludedTTYs.contains("/dev/pts/900"));
}

TEST_F(ExternalAgentsTest, GUIAgentApplicationsKeepTheirIds) {
    auto screen = std::make_shared<test::FakeScreenContent>();
    ShareableContent content;
    content.applications = {
        app("com.openai.chat", "ChatGPT", 10),  app("org.gnome.Terminal", "Terminal", 11),
        app("ai.Ollama.desktop", "Ollama", 12), app("", "no bundle", 13),
        app("com.Example.Mine", "Mine", 14),    app("com.example.mine", "", 15)};
    screen->setContent(content);
    startWithGUIApplicationsOf(screen);
    auto first = waitForBroadcast([](const M& m) { return m.as<M::AgentList>() != nullptr; });
    ASSERT_TRUE(first);
    auto list = first->as<M::AgentList>()->payload;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "ChatGPT");
    EXPECT_EQ(list[0].kind, AgentKind::guiApp);
    EXPECT_EQ(list[0].detail, "com.openai.chat");
    EXPECT_EQ(list[0].bundleID, "com.openai.chat");
    EXPECT_EQ(list[0].status, AgentStatus::running);
    EXPECT_EQ(list[0].pid, 10);
    EXPECT_EQ(list[1].name, "Ollama");

    // The user's list is matched exactly; a name-less application is listed by its bundle id.
    // An application that quits and comes back keeps its id.
    {
        std::lock_guard lock(mutex);
        sent.clear();
    }
    content.applications.erase(content.applications.begin());
    screen->setContent(content);
    registry->setGUIAgentBundles({"com.example.mine"});
    auto second = waitForBroadcast([](const M& m) { return m.as<M::AgentList>() != nullptr; });
    ASSERT_TRUE(second);
    auto after = second->as<M::AgentList>()->payload;
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].name, "Ollama");
    EXPECT_EQ(after[0].id, list[1].id);
    EXPECT_EQ(after[1].name, "com.example.mine");
    EXPECT_EQ(after[1].pid, 15);

    {
        std::lock_guard lock(mutex);
        sent.clear();
    }
    content.applications.insert(content.applications.begin(),
                                app("com.openai.chat", "ChatGPT", 20));
    screen->setContent(content);
    registry->setGUIAgentBundles({"com.example.mine"});
    auto third = waitForBroadcast([](const M& m) { return m.as<M::AgentList>() != nullptr; });
    ASSERT_TRUE(third);
    EXPECT_EQ(third->as<M::AgentList>()->payload.at(0).id, list[0].id);
    EXPECT_EQ(third->as<M::AgentList>()->payload.at(0).pid, 20);

    // Without a display there are no GUI agents.
    screen->setFailure("no display");
    registry->setGUIAgentBundles({});
    EXPECT_TRUE(waitForBroadcast([](const M& m) {
        auto l = m.as<M::AgentList>();
        return l && l->payload.empty();
    }));
}

TEST_F(ExternalAgentsTest, TheDesktopAgentApplicationsAreKnownByTheirLinuxWindowClasses) {
    auto screen = std::make_shared<test::FakeScreenContent>();
    ShareableContent content;
    // Window classes are compared exactly, as bundle ids are.
    content.applications = {app("Claude", "Claude", 30), app("claude", "claude", 31),
                            app("ChatGPT", "ChatGPT", 32), app("Gedit", "Text Editor", 33)};
    screen->setContent(content);
    startWithGUIApplicationsOf(screen);
    auto first = waitForBroadcast([](const M& m) { return m.as<M::AgentList>() != nullptr; });
    ASSERT_TRUE(first);
    const auto list = first->as<M::AgentList>()->payload;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].bundleID, "Claude");
    EXPECT_EQ(list[0].kind, AgentKind::guiApp);
    EXPECT_EQ(list[0].pid, 30);
    EXPECT_EQ(list[1].bundleID, "ChatGPT");
}

} // namespace
} // namespace zelto
