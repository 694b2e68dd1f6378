// The bridged terminal session: which lines of a tab's reading are new, the polling driven by
// subscribers, the output and scrollback it produces, its status and attention, and termination,
// against a scripted bridge and real child processes.
#include "host/agents/BridgedTerminalSession.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/CallRecorder.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

extern char** environ;

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Session = BridgedTerminalSession;

TEST(BridgedTerminalSessionTail, NewLinesTable) {
    struct Case {
        std::string previous, current, expected;
    };
    const std::vector<Case> cases{
        {"A\nB\nC\nD", "C\nD\nE\nF", "E\nF"},
        {"A\nB", "A\nB\nC", "C"},
        {"A\nB\nC", "A\nB\nC", ""},
        {"", "A\nB", "A\nB"},
        {"", "", ""},
        // Nothing in common (the tab was cleared): all of it is new.
        {"A\nB", "X\nY", "X\nY"},
        {"A", "X", "X"},
        // The largest overlap counts.
        {"A\nA\nA", "A\nA\nB", "B"},
        // Empty lines are lines too.
        {"A\n\nB", "\nB\n\nC", "\nC"},
        // The last line was edited in place (a prompt being typed): without it the readings
        // line up, and only the edited line and what follows are new.
        {"L1\nL2\n> hel", "L1\nL2\n> hello", "> hello"},
        {"A\nB\n> hel", "B\n> hello\nC", "> hello\nC"},
        {"A\nB\nstatus 1", "A\nB\nstatus 2", "status 2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Session::newTail(c.previous, c.current), c.expected)
            << c.previous << " | " << c.current;
}

TEST(BridgedTerminalSessionTail, OverlapLooksAtMost512Lines) {
    std::string previous, current;
    for (int i = 0; i < 600; ++i)
        previous += "x\n";
    previous += "x";
    current = previous + "\nnew";
    // 601 equal lines: the overlap found is 512, so 89 old lines come again with the new one.
    const auto tail = Session::newTail(previous, current);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 89);
    EXPECT_TRUE(tail.ends_with("x\nnew"));
}

TEST(BridgedTerminalSessionTail, LineEndsBecomeCRLF) {
    EXPECT_EQ(Session::normalizeLineEnds("a\r\nb\rc\nd\n\r"), "a\r\nb\r\nc\r\nd\r\n\r\n");
    EXPECT_EQ(Session::normalizeLineEnds(""), "");
}

// A tab whose text the test sets; counts its readings.
class ScriptedBridge final : public TerminalBridge {
public:
    bool isEnabled() const override { return true; }
    std::map<std::string, TerminalKind> mapTerminals() override { return {}; }
    std::optional<std::string> readContents(const std::string& tty, TerminalKind kind) override {
        std::lock_guard lock(mutex);
        EXPECT_EQ(tty, "/dev/pts/77");
        EXPECT_EQ(kind, TerminalKind::terminalApp);
        ++reads;
        return text;
    }
    void sendText(const std::string&, TerminalKind, const std::string&, bool) override {}
    void sendRaw(const std::string&, TerminalKind, const Bytes&) override {}

    void set(std::optional<std::string> t) {
        std::lock_guard lock(mutex);
        text = std::move(t);
    }
    int readCount() {
        std::lock_guard lock(mutex);
        return reads;
    }

    std::mutex mutex;
    std::optional<std::string> text = "";
    int reads = 0;
};

// A child process of the test: /bin/sh running the script.
// The name of the program a process runs now ("" once it is gone).
std::string commandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Whether a process ignores SIGINT (the shell's `trap '' INT` has run).
bool ignoresInterrupt(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigIgn:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    return false;
}

struct Child {
    explicit Child(const std::string& script) {
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        // Default signal handling, whatever the test runner ignores.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ),
                  0);
        posix_spawnattr_destroy(&attr);
    }
    ~Child() {
        if (!reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The signal that ended it, waiting at most `timeout`; 0 if it is still running.
    int endedBy(std::chrono::milliseconds timeout) {
        for (auto waited = 0ms; waited <= timeout; waited += 10ms) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }
    pid_t pid = -1;
    bool reaped = false;
};

class BridgedSessionTest : public ::testing::Test {
protected:
    // A pid of 0 is never signalled nor found gone.
    std::shared_ptr<Session> make(std::int32_t pid, std::string command = "codex") {
        ExternalAgent external;
        external.id = Uuid::random();
        external.pid = pid;
        external.command = std::move(command);
        external.name = "Codex";
        external.tty = "/dev/pts/77";
        external.terminal = TerminalKind::terminalApp;
        external.cwd = "/work/proj";
        Session::Options options;
        options.clock = clock;
        options.pollInterval = 20ms;
        options.signalGrace = 200ms;
        Session::Callbacks callbacks;
        callbacks.onOutput = [this](const Bytes& b) {
            std::lock_guard lock(mutex);
            output.push_back(std::string(b.begin(), b.end()));
            calls.record("output");
        };
        callbacks.onStatusChange = [this](AgentStatus s) {
            calls.record("status " + std::string(rawValue(s)));
        };
        callbacks.onAttention = [this](const std::string& title, const std::string& body) {
            calls.record("attention " + title + ": " + body);
        };
        return Session::create(external, "/dev/pts/77", bridge, std::move(callbacks), options);
    }
    std::vector<std::string> outputs() {
        std::lock_guard lock(mutex);
        return output;
    }
    bool waitForOutputs(std::size_t n) {
        return test::eventually([&] { return outputs().size() >= n; });
    }
    // Waits until the bridge has been read `n` more times.
    bool waitForReads(int n) {
        const int target = bridge->readCount() + n;
        return test::eventually([&] { return bridge->readCount() >= target; });
    }
    // The stop is applied on the session's queue: the readings come to rest (none in five poll
    // intervals), and then none comes through the quiet window.
    bool pollingStopped() {
        int last = -1;
        const bool rested = test::eventually(
            [&] {
                const int now = bridge->readCount();
                return std::exchange(last, now) == now;
            },
            test::kEventuallyTimeout, 100ms);
        return rested && test::staysFalse([&] { return bridge->readCount() != last; });
    }

    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
    test::CallRecorder calls;
    std::mutex mutex;
    std::vector<std::string> output;
};

TEST_F(BridgedSessionTest, CopiesTheExternalAgent) {
    auto session = make(::getpid(), "/usr/bin/aider --yes");
    EXPECT_EQ(session->displayName, "Codex");
    EXPECT_EQ(session->command, "/usr/bin/aider --yes");
    EXPECT_EQ(session->pid, ::getpid());
    EXPECT_EQ(session->tty, "/dev/pts/77");
    EXPECT_EQ(session->terminal, TerminalKind::terminalApp);
    EXPECT_EQ(session->cwd, "/work/proj");
    EXPECT_EQ(session->adapter, AgentAdapter::aider);
    EXPECT_EQ(session->status(), AgentStatus::running);
    EXPECT_TRUE(session->scrollback().empty());
    EXPECT_EQ(session->previewLine(), std::nullopt);
    // Nothing polls before a subscriber comes (many poll intervals pass).
    EXPECT_TRUE(test::staysFalse([&] { return bridge->readCount() > 0; }));
}

TEST_F(BridgedSessionTest, FirstSubscriberSeesTheTabThenOnlyNewLines) {
    std::string screen;
    for (int i = 0; i < 3000; ++i)
        screen += "line " + std::to_string(i) + "\n";
    screen += "$ codex";
    bridge->set(screen);
    auto session = make(0);
    session->addSubscriber();
    ASSERT_TRUE(calls.waitFor("output"));
    const std::string expected =
        Session::normalizeLineEnds(screen.substr(screen.size() - Session::kInitialCharacters));
    ASSERT_EQ(outputs().size(), 1u);
    EXPECT_EQ(outputs()[0], expected);
    EXPECT_EQ(asStringView(session->scrollback()), expected);
    EXPECT_EQ(session->previewLine(), "$ codex");

    // The window scrolled: its top lines left, new ones came in at the bottom.
    const std::string scrolled = "line 2999\n$ codex\nthinking\nmore\ndone";
    bridge->set(scrolled);
    ASSERT_TRUE(waitForOutputs(2));
    ASSERT_TRUE(waitForReads(2));
    ASSERT_EQ(outputs().size(), 2u);
    EXPECT_EQ(outputs()[1], "thinking\r\nmore\r\ndone\r\n");
    // The first reading keeps no line end of its own, so the next lines continue its last one.
    const std::string scrollback(asStringView(session->scrollback()));
    EXPECT_EQ(scrollback.size(), expected.size() + 22);
    EXPECT_TRUE(scrollback == expected + "thinking\r\nmore\r\ndone\r\n");
    EXPECT_EQ(session->previewLine(), "done");
    // The same reading again produces nothing; a failed reading is skipped.
    bridge->set(std::nullopt);
    ASSERT_TRUE(waitForReads(3));
    bridge->set(scrolled);
    ASSERT_TRUE(waitForReads(3));
    EXPECT_EQ(outputs().size(), 2u);

    // Polling stops with the last subscriber; a later first subscriber replaces the scrollback
    // without repeating it as output.
    session->removeSubscriber();
    EXPECT_TRUE(pollingStopped());
    bridge->set("fresh\nscreen");
    session->addSubscriber();
    ASSERT_TRUE(waitForReads(2));
    EXPECT_EQ(asStringView(session->scrollback()), "fresh\r\nscreen");
    EXPECT_EQ(outputs().size(), 2u);
    session->terminate();
}

TEST_F(BridgedSessionTest, SubscribersAreCountedNeverBelowZero) {
    auto session = make(0);
    session->addSubscriber();
    session->addSubscriber();
    session->removeSubscriber();
    ASSERT_TRUE(waitForReads(3)); // still polling
    session->removeSubscriber();
    session->removeSubscriber(); // one too many
    EXPECT_TRUE(pollingStopped());
    // One add starts it again: the count was 0, not -1.
    session->addSubscriber();
    EXPECT_TRUE(waitForReads(2));
    session->terminate();
}

TEST_F(BridgedSessionTest, AQuietQuestionWaitsForInputWithOneAttention) {
    bridge->set("working\nProceed with the edit?");
    auto session = make(0);
    session->addSubscriber();
    ASSERT_TRUE(calls.waitFor("output"));
    ASSERT_TRUE(waitForReads(2));
    EXPECT_EQ(session->status(), AgentStatus::running);
    clock->advance(2s);
    ASSERT_TRUE(calls.waitFor("attention Codex: Proceed with the edit?"));
    EXPECT_EQ(session->status(), AgentStatus::waitingInput);
    EXPECT_EQ(calls.count("status waitingInput"), 1u);
    clock->advance(600ms);
    ASSERT_TRUE(waitForReads(3));
    EXPECT_EQ(calls.count("attention Codex: Proceed with the edit?"), 1u);
    // New output makes it run again; quiet, with the question out of the last 512 bytes, it is
    // idle.
    bridge->set("working\nProceed with the edit?\nediting\n" + std::string(600, 'x'));
    ASSERT_TRUE(calls.waitFor("status running"));
    clock->advance(2s);
    ASSERT_TRUE(calls.waitFor("status idle"));
    session->terminate();
}

TEST_F(BridgedSessionTest, AGoneProcessIsExitedUntilNewOutputShows) {
    Child child("exit 0");
    ASSERT_NE(child.endedBy(2000ms), 0);
    auto session = make(child.pid);
    bridge->set("$ codex");
    session->addSubscriber();
    ASSERT_TRUE(calls.waitFor("status exited"));
    bridge->set("$ codex\nlate line");
    ASSERT_TRUE(calls.waitFor("status running"));
    EXPECT_TRUE(test::eventually([&] { return calls.count("status exited") >= 2; }));
    EXPECT_EQ(calls.count("status exited"), 2u);
    EXPECT_FALSE(session->isProcessAlive());
    // No attention for the end of an agent.
    for (const auto& c : calls.calls())
        EXPECT_FALSE(c.starts_with("attention")) << c;
    session->terminate();
}

TEST_F(BridgedSessionTest, TerminateInterruptsThenTerminates) {
    // Ends at the interrupt.
    {
        Child child("exec sleep 30");
        // Started for real: a signal sent before the shell has become sleep would reach a shell
        // that may not have its default signal handling yet.
        ASSERT_TRUE(test::eventually([&] { return commandOf(child.pid) == "sleep"; }));
        auto session = make(child.pid);
        EXPECT_TRUE(session->isProcessAlive());
        session->terminate();
        ASSERT_TRUE(calls.waitFor("status exited"));
        EXPECT_EQ(child.endedBy(2000ms), SIGINT);
        // No more polling after termination.
        session->addSubscriber();
        EXPECT_TRUE(test::staysFalse([&] { return bridge->readCount() > 0; }));
    }
    calls.clear();
    // Ignores the interrupt: the terminate signal follows after the grace period.
    {
        Child child("trap '' INT; while :; do sleep 0.05; done");
        ASSERT_TRUE(test::eventually([&] { return ignoresInterrupt(child.pid); }));
        auto session = make(child.pid);
        session->terminate();
        ASSERT_TRUE(calls.waitFor("status exited"));
        EXPECT_EQ(child.endedBy(100ms), 0);
        EXPECT_EQ(child.endedBy(3000ms), SIGTERM);
    }
}

} // namespace
} // namespace zelto
