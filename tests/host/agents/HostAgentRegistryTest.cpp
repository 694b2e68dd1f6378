// The agent registry with real pseudo-terminals: starting agents, their commands, the list and
// events it broadcasts, terminal subscriptions and fan-out, reaping, and stopping.
#include "host/agents/HostAgentRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <unistd.h>

#include "host/agents/StandInAgents.h"
#include "host/base/HostSupportPaths.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/TerminalPayload.h"
#include "tests/host/agents/AgentRowDash.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using test::kRowDash;

// Whether the process was started by this test program, directly or further down.
bool startedHere(std::int32_t pid) {
    const auto self = static_cast<std::int32_t>(::getpid());
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == self)
            return true;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the last ')'
        // ends it.
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            return false;
        char state = 0;
        std::int32_t parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
            return false;
        pid = parent;
    }
    return false;
}

// A client reading slowly: each watched channel queues what it is handed until the test drains
// the client, and the client counts as reading all along (never asleep).
class SlowClient final : public StreamOutputSink {
public:
    void send(const ControlMessage&) override {}
    void sendFrame(FrameType type, Bytes payload, bool) override {
        ASSERT_EQ(type, FrameType::terminal);
        const auto data = TerminalPayload::decode(payload).data;
        std::lock_guard lock(mutex_);
        queued_ += static_cast<std::int64_t>(payload.size());
        text_.append(asStringView(data));
    }
    void sendVideo(VideoPacket, bool) override {}
    bool isBackpressured() override { return false; }
    std::shared_ptr<SinkChannel> openChannel(SinkChannel::Kind) override {
        return std::make_shared<Channel>(*this);
    }
    // Every byte of terminal output it was handed.
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // The client reads everything queued.
    void drain() {
        std::vector<std::function<void()>> resumes;
        {
            std::lock_guard lock(mutex_);
            queued_ = 0;
            resumes.swap(waiting_);
        }
        for (auto& resume : resumes)
            resume();
    }

private:
    static constexpr std::int64_t kWindow = 64 * 1024;

    class Channel final : public SinkChannel {
    public:
        explicit Channel(SlowClient& client) : client_(client) {}
        void sendFrame(FrameType type, Bytes payload, bool droppable) override {
            client_.sendFrame(type, std::move(payload), droppable);
        }
        void sendVideo(VideoPacket, bool) override {}
        void send(const ControlMessage& message) override { client_.send(message); }
        std::int64_t window() override { return kWindow; }
        std::int64_t room() override { return kWindow - queuedBytes(); }
        std::int64_t queuedBytes() override {
            std::lock_guard lock(client_.mutex_);
            return client_.queued_;
        }
        void whenRoom(std::int64_t bytes, std::function<void()> resume) override {
            {
                std::lock_guard lock(client_.mutex_);
                if (kWindow - client_.queued_ < std::min(bytes, kWindow)) {
                    client_.waiting_.push_back(std::move(resume));
                    return;
                }
            }
            resume();
        }
        std::int64_t shareRate() override { return 0; }
        std::int64_t lastDrainMicros() override {
            return static_cast<std::int64_t>(monotonicMicros());
        }

    private:
        SlowClient& client_;
    };

    std::mutex mutex_;
    std::int64_t queued_ = 0;
    std::string text_;
    std::vector<std::function<void()>> waiting_;
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { makeRegistry(HostAgentRegistry::Options{}); }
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

    void makeRegistry(HostAgentRegistry::Options options) {
        options.pty.shell = "/bin/sh";
        // The scan for agents outside the host sees the whole machine, where another test run may
        // have agents of its own: only what this program started counts here.
        options.scanProcesses = [scan = std::move(options.scanProcesses)](const auto& ttys,
                                                                          const auto& pids) {
            auto found = scan(ttys, pids);
            std::erase_if(found, [](const ExternalAgent& a) { return !startedHere(a.pid); });
            return found;
        };
        // Sessions on disk are looked for in the test's own folder, never the real home.
        if (options.discoveryHome.empty())
            options.discoveryHome = dir.path();
        options.broadcast = [this, listening = listening](const ControlMessage& m) {
            if (!*listening)
                return;
            std::lock_guard lock(mutex);
            sent.push_back(m);
            changed.notify_all();
        };
        registry = std::make_shared<HostAgentRegistry>(
            trust, catalog, extras, std::make_shared<StandInTerminalBridge>(), options);
    }

    std::vector<M> broadcasts() {
        std::lock_guard lock(mutex);
        return sent;
    }
    // Waits until some broadcast satisfies `match`; returns it.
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
    // Waits until at least `n` broadcasts satisfy `match`.
    template <class F> bool waitForCount(F match, std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, test::kEventuallyTimeout, [&] {
            return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), match)) >= n;
        });
    }
    std::size_t countBroadcasts(std::string_view name) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](const M& m) { return m.name() == name; }));
    }
    // The last agent list broadcast that holds an agent of that name.
    std::optional<AgentDescriptor> waitForListed(const std::string& name) {
        auto m = waitForBroadcast([&](const M& m) {
            auto list = m.as<M::AgentList>();
            return list && std::any_of(list->payload.begin(), list->payload.end(),
                                       [&](const auto& d) { return d.name == name; });
        });
        if (!m)
            return std::nullopt;
        for (const auto& d : m->as<M::AgentList>()->payload)
            if (d.name == name)
                return d;
        return std::nullopt;
    }
    bool waitForStatus(const Uuid& id, AgentStatus status) {
        return waitForBroadcast([&](const M& m) {
                   auto e = m.as<M::AgentEvent>();
                   if (!e)
                       return false;
                   auto u = std::get_if<AgentEvent::Updated>(&e->payload.value);
                   return u && u->descriptor.id == id && u->descriptor.status == status;
               })
            .has_value();
    }
    std::vector<std::string> attentions(const Uuid& id) {
        std::vector<std::string> out;
        for (const auto& m : broadcasts())
            if (auto e = m.as<M::AgentEvent>())
                if (auto a = std::get_if<AgentEvent::Attention>(&e->payload.value))
                    if (a->id == id)
                        out.push_back(a->title + ": " + a->body);
        return out;
    }
    Uuid spawn(const std::string& name, const std::string& command, const std::string& folder = "/",
               std::map<std::string, std::string> env = {}) {
        registry->handle(AgentCommand{AgentCommand::Spawn{{name, command, folder, env}}}, sink);
        auto d = waitForListed(name);
        EXPECT_TRUE(d) << name;
        settle(); // the configuration is remembered right after the agent is listed
        return d ? d->id : Uuid();
    }
    void command(AgentCommand::Subscribe c, const std::shared_ptr<test::RecordingSink>& s) {
        registry->handle(AgentCommand{c}, s);
    }
    // Everything the sink received as terminal output of that agent, joined.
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
    // Waits until the registry has run everything queued before this call.
    void settle() {
        std::promise<void> done;
        registry->currentList([&](std::vector<AgentDescriptor>) { done.set_value(); });
        done.get_future().wait();
    }

    test::TempDir dir{"zelto-registry"};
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

TEST(HostAgentRegistryNames, DisplayNameTable) {
    const std::string sixty(60, 'n');
    struct Case {
        std::string given;
        std::string command;
        std::string expected;
    } cases[] = {
        {sixty, "claude", sixty},
        {sixty + "n", "claude", "claude"},
        {"  padded  ", "x", "  padded  "},
        {" \n\t ", "npm run dev", "npm"},
        {"", "", "Shell"},
        {"  " + sixty + "  ", "ls", "  " + sixty + "  "}, // counted after trimming
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostAgentRegistry::displayNameFor({c.given, c.command, "/", {}}), c.expected)
            << "[" << c.given << "]";
    EXPECT_EQ(HostAgentRegistry::resumeCommand("ab'c'd"), "claude --resume 'abcd'");
}

TEST_F(RegistryTest, SpawnListsTheAgentAndRemembersItsConfiguration) {
    const auto id = spawn("  My agent  ", "echo hello-agent; read x", "/", {{"ZELTO_K", "v"}});
    auto d = waitForListed("  My agent  ");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, AgentKind::pty);
    EXPECT_EQ(d->detail, "echo hello-agent; read x" + kRowDash + "/");
    EXPECT_EQ(d->projectPath, "/");
    ASSERT_TRUE(d->pid);
    EXPECT_GT(*d->pid, 0);
    EXPECT_FALSE(d->tool);
    auto recent = trust->settings().recentAgentConfigs;
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0], (AgentSpawnConfig{
                             "  My agent  ", "echo hello-agent; read x", "/", {{"ZELTO_K", "v"}}}));
    // The list the client asks for names it too, with its latest output as preview.
    registry->handle(AgentCommand{AgentCommand::Subscribe{id}}, sink);
    ASSERT_TRUE(waitForText(*sink, id, "hello-agent"));
    std::promise<std::vector<AgentDescriptor>> list;
    registry->currentList([&](std::vector<AgentDescriptor> l) { list.set_value(std::move(l)); });
    auto current = list.get_future().get();
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].preview, "hello-agent");
}

TEST_F(RegistryTest, ToolAndProjectFolderOfTheDescriptor) {
    spawn("Claude", "exit 0; claude", "~");
    auto d = waitForListed("Claude");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tool, AgentTool::claude);
    EXPECT_EQ(d->projectPath, HostSupportPaths::homeFolder().string());
    spawn("my codex", "true", "/tmp");
    d = waitForListed("my codex");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tool, AgentTool::codex); // from the display name
}

TEST_F(RegistryTest, ASpawnThatCannotStartLeavesNothing) {
    registry->handle(AgentCommand{AgentCommand::Spawn{{"bad", "true", "/nonexistent/zelto", {}}}},
                     sink);
    registry->handle(AgentCommand{AgentCommand::Spawn{{"bad env", "true", "/", {{"A=B", "x"}}}}},
                     sink);
    auto errors = [&] {
        std::vector<WireError> out;
        for (const auto& m : broadcasts())
            if (auto e = m.as<M::Error>())
                out.push_back(e->payload);
        return out;
    };
    ASSERT_TRUE(waitForBroadcast([](const M& m) { return m.is<M::Error>(); }));
    settle();
    auto list = errors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].code, "agent.spawn");
    EXPECT_EQ(list[0].message, "posix_spawn failed: No such file or directory");
    EXPECT_EQ(list[1].code, "agent.spawn");
    EXPECT_EQ(countBroadcasts("agentList"), 0u);
    EXPECT_TRUE(trust->settings().recentAgentConfigs.empty());
    // A command the shell cannot find is no such failure: the agent is listed and ends.
    const auto id = spawn("missing", "zelto-no-such-command");
    EXPECT_TRUE(waitForStatus(id, AgentStatus::exited));
    EXPECT_EQ(trust->settings().recentAgentConfigs.size(), 1u);
}

TEST_F(RegistryTest, PromptWriteResizeAndKill) {
    const auto id = spawn("cat", "stty -echo; cat -v");
    command({id}, sink);
    registry->handle(AgentCommand{AgentCommand::Prompt{id, "hi there"}}, sink);
    // The prompt ends with a carriage return, which the terminal hands on as a line end.
    ASSERT_TRUE(waitForText(*sink, id, "hi there\r\n"));
    registry->handle(AgentCommand{AgentCommand::Write{id, Bytes{'a', 0x01, 'b', '\r'}}}, sink);
    ASSERT_TRUE(waitForText(*sink, id, "a^Ab\r\n"));
    registry->handle(AgentCommand{AgentCommand::Write{id, Bytes{}}}, sink);
    registry->handle(AgentCommand{AgentCommand::ResizePTY{id, 120, 30}}, sink);
    // Commands naming nothing do nothing.
    const auto unknown = Uuid::random();
    registry->handle(AgentCommand{AgentCommand::Kill{unknown}}, sink);
    registry->handle(AgentCommand{AgentCommand::Prompt{unknown, "x"}}, sink);
    registry->handle(AgentCommand{AgentCommand::ResizePTY{unknown, 1, 1}}, sink);
    registry->handle(AgentCommand{AgentCommand::Kill{id}}, sink);
    EXPECT_TRUE(waitForStatus(id, AgentStatus::exited));
    // The attention follows the status change.
    ASSERT_TRUE(waitForBroadcast([&](const M& m) {
        auto e = m.as<M::AgentEvent>();
        return e && std::holds_alternative<AgentEvent::Attention>(e->payload.value);
    }));
    EXPECT_EQ(attentions(id), std::vector<std::string>{"cat: finished"});
    EXPECT_EQ(sink->messages().size(), 0u); // nothing was sent to the client alone
}

TEST_F(RegistryTest, SubscriptionsReplayAndFanOut) {
    auto other = std::make_shared<test::RecordingSink>();
    // An unknown agent: an error to the asking client only, and no subscription.
    const auto unknown = Uuid::random();
    command({unknown}, other);
    ASSERT_TRUE(other->calls.waitFor("send:error"));
    auto error = other->messages()[0].as<M::Error>()->payload;
    EXPECT_EQ(error.code, "agent.unknown");
    EXPECT_EQ(error.message, "no live agent " + unknown.string());
    registry->handle(AgentCommand{AgentCommand::Unsubscribe{unknown}}, other);

    // An agent without output yet: subscribed, nothing replayed.
    const auto id = spawn("echoer", "read a; echo \"got $a\"; read b; echo \"got $b\"; read c");
    command({id}, sink);
    settle();
    EXPECT_TRUE(sink->frames().empty());
    registry->handle(AgentCommand{AgentCommand::Write{id, bytesFrom("one\r")}}, sink);
    ASSERT_TRUE(waitForText(*sink, id, "got one"));
    // A second client gets the scrollback once per subscribe, then live output.
    command({id}, other);
    command({id}, other);
    settle();
    auto replays = other->frames();
    ASSERT_EQ(replays.size(), 2u);
    EXPECT_NE(terminalText(*other, id).find("got one"), std::string::npos);
    registry->handle(AgentCommand{AgentCommand::Write{id, bytesFrom("two\r")}}, sink);
    ASSERT_TRUE(waitForText(*sink, id, "got two"));
    ASSERT_TRUE(waitForText(*other, id, "got two"));
    for (const auto& f : sink->frames())
        EXPECT_EQ(f.type, FrameType::terminal);
    // Terminal frames are never droppable.
    for (const auto& call : sink->calls.calls())
        EXPECT_TRUE(call.ends_with(":0")) << call;
    // After unsubscribing, and after the client left, nothing more arrives.
    registry->handle(AgentCommand{AgentCommand::Unsubscribe{id}}, other);
    registry->removeSink(sink);
    settle();
    const auto before = sink->frames().size() + other->frames().size();
    registry->handle(AgentCommand{AgentCommand::Write{id, bytesFrom("three\r")}}, sink);
    auto third = std::make_shared<test::RecordingSink>();
    command({id}, third);
    ASSERT_TRUE(waitForText(*third, id, "three") || waitForText(*third, id, "got one"));
    settle();
    EXPECT_EQ(sink->frames().size() + other->frames().size(), before);
}

TEST_F(RegistryTest, AnAgentsEndIsToldOnceItsWatchersHaveItsLastOutput) {
    const auto id = spawn("ender", "read a; echo \"last $a\"");
    auto watcher = std::make_shared<SlowClient>();
    registry->handle(AgentCommand{AgentCommand::Subscribe{id}}, watcher);
    settle();
    registry->handle(AgentCommand{AgentCommand::Write{id, bytesFrom("words\r")}}, sink);
    // The registry has heard of the end once its list shows it.
    ASSERT_TRUE(test::eventually([&] {
        std::promise<std::vector<AgentDescriptor>> list;
        registry->currentList(
            [&](std::vector<AgentDescriptor> l) { list.set_value(std::move(l)); });
        const auto agents = list.get_future().get();
        return agents.size() == 1 && agents[0].status == AgentStatus::exited;
    }));
    settle();
    EXPECT_NE(watcher->text().find("last words"), std::string::npos);
    // What is told of the end, in the order told.
    const auto told = [&] {
        std::vector<std::string> out;
        for (const auto& m : broadcasts())
            if (auto e = m.as<M::AgentEvent>()) {
                if (auto u = std::get_if<AgentEvent::Updated>(&e->payload.value))
                    if (u->descriptor.status == AgentStatus::exited)
                        out.push_back("exited");
                if (auto a = std::get_if<AgentEvent::Attention>(&e->payload.value))
                    out.push_back(a->body);
            }
        return out;
    };
    EXPECT_EQ(told(), std::vector<std::string>{}) << "told of the end before its last output";

    // The watcher reads its last output: the end follows, then its attention.
    watcher->drain();
    ASSERT_TRUE(test::eventually([&] { return told().size() >= 2; }));
    settle();
    EXPECT_EQ(told(), (std::vector<std::string>{"exited", "finished"}));
}

TEST_F(RegistryTest, AGoneClientIsDroppedOnTheNextOutput) {
    const auto id = spawn("gone", "read a; echo \"got $a\"; read b");
    auto client = std::make_shared<test::RecordingSink>();
    command({id}, client);
    settle();
    client.reset(); // disconnects without removeSink
    registry->handle(AgentCommand{AgentCommand::Write{id, bytesFrom("x\r")}}, sink);
    command({id}, sink);
    ASSERT_TRUE(waitForText(*sink, id, "got x"));
}

TEST_F(RegistryTest, AFullScreenProgramIsAskedToRedrawInsteadOfAReplay) {
    const auto id = spawn("full", "read go; printf 'before\\033[?1049hscreen'; cat");
    auto first = std::make_shared<test::RecordingSink>();
    command({id}, first);
    registry->handle(AgentCommand{AgentCommand::Prompt{id, "go"}}, first);
    ASSERT_TRUE(waitForText(*first, id, "screen"));
    command({id}, sink);
    // No replay; the redraw request (Control-L) is echoed by the terminal to every watcher.
    ASSERT_TRUE(waitForText(*sink, id, "^L"));
    EXPECT_EQ(terminalText(*sink, id).find("before"), std::string::npos);
    ASSERT_TRUE(waitForText(*first, id, "^L"));
    // Once the program has ended inside the alternate screen, its scrollback is replayed.
    registry->handle(AgentCommand{AgentCommand::Kill{id}}, sink);
    ASSERT_TRUE(waitForStatus(id, AgentStatus::exited));
    auto late = std::make_shared<test::RecordingSink>();
    command({id}, late);
    ASSERT_TRUE(waitForText(*late, id, "before"));
}

TEST_F(RegistryTest, ResumingAClaudeSession) {
    const std::string session = "5c3e2f4a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string project = (dir.path() / "proj").string();
    std::filesystem::create_directory(project);
    registry->handle(AgentCommand{AgentCommand::AdoptClaudeSession{session, project}}, sink);
    auto d = waitForListed("Claude Code" + kRowDash + "proj");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, *Uuid::parse(session));
    EXPECT_EQ(d->kind, AgentKind::claudeCode);
    EXPECT_EQ(d->detail, "session " + session + kRowDash + project);
    EXPECT_EQ(d->projectPath, project);
    EXPECT_EQ(d->tool, AgentTool::claude);
    // Resuming it again, running or ended, starts nothing.
    registry->handle(AgentCommand{AgentCommand::AdoptClaudeSession{session, project}}, sink);
    EXPECT_TRUE(waitForStatus(d->id, AgentStatus::exited));
    registry->handle(AgentCommand{AgentCommand::AdoptClaudeSession{session, project}}, sink);
    // A session id that is no UUID gets a new agent each time.
    registry->handle(AgentCommand{AgentCommand::AdoptClaudeSession{"it's-me", "/tmp"}}, sink);
    registry->handle(AgentCommand{AgentCommand::AdoptClaudeSession{"it's-me", "/tmp"}}, sink);
    settle();
    std::promise<std::vector<AgentDescriptor>> list;
    registry->currentList([&](std::vector<AgentDescriptor> l) { list.set_value(std::move(l)); });
    auto current = list.get_future().get();
    ASSERT_EQ(current.size(), 3u);
    EXPECT_EQ(current[1].detail, "session it's-me" + kRowDash + "/tmp");
    EXPECT_TRUE(trust->settings().recentAgentConfigs.empty()); // resumes are not remembered
    // A resume that cannot start is reported as such.
    registry->handle(
        AgentCommand{AgentCommand::AdoptClaudeSession{Uuid::random().string(), "/nonexistent/x"}},
        sink);
    auto error = waitForBroadcast([](const M& m) { return m.is<M::Error>(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->as<M::Error>()->payload.code, "agent.adopt");
}

TEST_F(RegistryTest, CatalogPresetsLaunchUnderTheirNames) {
    const auto preset = Uuid::random();
    catalog->upsert(AgentCatalogEntry{preset, "Preset", "read x", "/", {}, true, "star"});
    registry->launchCatalogEntry(Uuid::random()); // unknown: nothing
    registry->launchCatalogEntry(preset);
    auto d = waitForListed("Preset");
    ASSERT_TRUE(d);
    settle();
    EXPECT_EQ(d->detail, "read x" + kRowDash + "/");
    ASSERT_EQ(trust->settings().recentAgentConfigs.size(), 1u);
    EXPECT_EQ(trust->settings().recentAgentConfigs[0].displayName, "Preset");
}

TEST_F(RegistryTest, TheListIsSentOnlyWhenItChanged) {
    spawn("quiet", "read x");
    settle();
    const auto lists = countBroadcasts("agentList");
    registry->setGUIAgentBundles({"com.example.app"});
    registry->setGUIAgentBundles({"com.example.app"});
    settle();
    EXPECT_EQ(countBroadcasts("agentList"), lists);
    EXPECT_EQ(extras->guiAgentBundles(), std::vector<std::string>{"com.example.app"});
    // Nothing outside the host is found yet.
    std::promise<std::vector<ExternalAgent>> external;
    registry->requestExternalAgents(
        [&](std::vector<ExternalAgent> l) { external.set_value(std::move(l)); });
    EXPECT_TRUE(external.get_future().get().empty());
}

TEST_F(RegistryTest, StopEndsEveryAgentAndKeepsThemListed) {
    const auto a = spawn("a", "sleep 100");
    const auto b = spawn("b", "sleep 100");
    registry->stop();
    EXPECT_TRUE(waitForStatus(a, AgentStatus::exited));
    EXPECT_TRUE(waitForStatus(b, AgentStatus::exited));
    std::promise<std::vector<AgentDescriptor>> list;
    registry->currentList([&](std::vector<AgentDescriptor> l) { list.set_value(std::move(l)); });
    EXPECT_EQ(list.get_future().get().size(), 2u);
}

TEST_F(RegistryTest, ReapingKeepsTheNewest25ForAnHour) {
    auto clock = std::make_shared<test::FakeClock>();
    HostAgentRegistry::Options options;
    options.pty.clock = clock;
    options.discoveryInterval = 20ms;
    registry->stop();
    makeRegistry(options);
    registry->start();
    std::vector<Uuid> ids;
    for (int i = 0; i < 30; ++i) {
        ids.push_back(spawn("agent " + std::to_string(i), "true"));
        clock->advance(1s);
    }
    auto isRemoval = [](const M& m) {
        auto e = m.as<M::AgentEvent>();
        return e && std::holds_alternative<AgentEvent::Removed>(e->payload.value);
    };
    auto removed = [&] {
        std::vector<Uuid> out;
        for (const auto& m : broadcasts())
            if (isRemoval(m))
                out.push_back(
                    std::get<AgentEvent::Removed>(m.as<M::AgentEvent>()->payload.value).id);
        return out;
    };
    ASSERT_TRUE(waitForCount(isRemoval, 5));
    settle();
    auto gone = removed();
    ASSERT_EQ(gone.size(), 5u);
    std::sort(gone.begin(), gone.end());
    std::vector<Uuid> oldest(ids.begin(), ids.begin() + 5);
    std::sort(oldest.begin(), oldest.end());
    EXPECT_EQ(gone, oldest);
    // An hour after its last output, every exited agent goes.
    clock->advance(3600s);
    ASSERT_TRUE(waitForCount(isRemoval, 30));
    std::promise<std::vector<AgentDescriptor>> list;
    registry->currentList([&](std::vector<AgentDescriptor> l) { list.set_value(std::move(l)); });
    EXPECT_TRUE(list.get_future().get().empty());
}

} // namespace
} // namespace zelto
