// Agent commands run on real pseudo-terminals: the child's environment, folder, terminal size
// and descriptors, output and scrollback, the end of the program, input, and termination.
#include "host/agents/PTYSession.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/agents/TerminalScreen.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/ProcessRunner.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

// Everything a session reports, with waits for what arrives from its queue.
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    // The callbacks keep the recorder alive: they may still run while a test ends.
    PTYSession::Callbacks callbacks() {
        // Each callback records under the one mutex and then wakes every waiter, so any pending
        // waitFor predicate is rechecked against the new state.
        PTYSession::Callbacks c;
        // Chunks are appended in arrival order, so output_ always holds the whole stream received
        // so far.
        c.onOutput = [this, keep = shared_from_this()](const Bytes& chunk) {
            std::lock_guard lock(mutex_);
            output_.append(asStringView(chunk));
            changed_.notify_all();
        };
        c.onStatusChange = [this, keep = shared_from_this()](AgentStatus status) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(status);
            changed_.notify_all();
        };
        c.onAttention = [this, keep = shared_from_this()](const std::string& title,
                                                          const std::string& body) {
            std::lock_guard lock(mutex_);
            attentions_.push_back(title + ": " + body);
            changed_.notify_all();
        };
        return c;
    }
    // Matches anywhere in the accumulated output, so text split across two chunks still counts. It
    // returns false once kEventuallyTimeout passes without a match.
    bool waitForOutput(const std::string& text) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::kEventuallyTimeout,
                                 [&] { return output_.find(text) != std::string::npos; });
    }
    // Only the latest status is compared, so a status that was reported and then replaced by
    // another does not satisfy the wait.
    bool waitForStatus(AgentStatus status) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::kEventuallyTimeout,
                                 [&] { return !statuses_.empty() && statuses_.back() == status; });
    }
    // Counts attentions without looking at their text; n of 1 is met by any first attention.
    bool waitForAttentions(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::kEventuallyTimeout,
                                 [&] { return attentions_.size() >= n; });
    }
    // Each accessor returns a copy taken under the lock, so a test can inspect it while callbacks
    // keep appending.
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    std::vector<AgentStatus> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<std::string> attentions() {
        std::lock_guard lock(mutex_);
        return attentions_;
    }

private:
    // Guards all three records; changed_ waits on this same mutex.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::vector<AgentStatus> statuses_;
    std::vector<std::string> attentions_;
};

// Fixes the shell to /bin/sh, so the commands below run as POSIX sh scripts whatever the host's
// default shell is.
PTYSessionOptions shOptions() {
    PTYSessionOptions options;
    options.shell = "/bin/sh";
    return options;
}

struct Started {
    std::shared_ptr<PTYSession> session;
    std::shared_ptr<Recorder> recorder;
};

// Creates the recorder with make_shared before calling callbacks(), because shared_from_this needs
// an owning shared_ptr to exist. It returns both handles, so the test keeps the session and its
// recorder alive together.
Started start(const std::string& command, const std::string& folder = "/",
              std::map<std::string, std::string> env = {},
              PTYSessionOptions options = shOptions()) {
    auto recorder = std::make_shared<Recorder>();
    auto session =
        PTYSession::create(Uuid::random(), "test agent", command, folder, env,
                           AgentAdapter::generic, recorder->callbacks(), std::move(options));
    return {session, recorder};
}

// Output of a command that finishes, read after its end.
std::string finishedOutput(const std::string& command, const std::string& folder = "/",
                           std::map<std::string, std::string> env = {}) {
    // Waits for exited and then reads the session's scrollback, not the recorder's copy. On a
    // timeout the failure names the command, and whatever scrollback exists is still returned.
    auto s = start(command, folder, std::move(env));
    EXPECT_TRUE(s.recorder->waitForStatus(AgentStatus::exited)) << command;
    return std::string(asStringView(s.session->scrollback()));
}

TEST(PTYSessionSpawn, EnvironmentAndFolderReachTheChild) {
    const std::string home = HostSupportPaths::homeFolder().string();
    test::TempDir dir("zelto-pty");
    std::filesystem::create_directory(dir.path() / "inner");
    // Each case runs to its end and looks for expected anywhere in the scrollback, so other shell
    // output does not matter. Paths are compared in canonical form because pwd -P prints them with
    // symlinks resolved.
    struct Case {
        std::string name;
        std::string command;
        std::string folder;
        std::map<std::string, std::string> env;
        // The PATH case expects a trailing \r because the terminal turns each newline that grep
        // prints into a carriage return followed by a newline.
        std::string expected;
    } cases[] = {
        {"terminal type by default", "printf '[%s]' \"$TERM\"", "/", {}, "[xterm-256color]"},
        {"language by default", "printf '[%s]' \"$LANG\"", "/", {}, "[en_US.UTF-8]"},
        {"request overrides TERM", "printf '[%s]' \"$TERM\"", "/", {{"TERM", "dumb"}}, "[dumb]"},
        {"request sets its own keys",
         "printf '[%s]' \"$ZELTO_X\"",
         "/",
         {{"ZELTO_X", "a b=c"}},
         "[a b=c]"},
        // What the shell was started with (a login profile may set PATH again afterwards).
        {"request PATH replaces the host's",
         "tr '\\0' '\\n' </proc/$$/environ | grep '^PATH='",
         "/",
         {{"PATH", "/zelto/only:/bin:/usr/bin"}},
         "PATH=/zelto/only:/bin:/usr/bin\r"},
        {"folder as given",
         "printf '[%s]' \"$(pwd -P)\"",
         dir.path().string(),
         {},
         "[" + std::filesystem::canonical(dir.path()).string() + "]"},
        {"empty folder is home",
         "printf '[%s]' \"$(pwd -P)\"",
         "",
         {},
         "[" + std::filesystem::canonical(home).string() + "]"},
        {"tilde is home",
         "printf '[%s]' \"$(pwd -P)\"",
         "~",
         {},
         "[" + std::filesystem::canonical(home).string() + "]"},
    };
    // Every case starts a fresh session; SCOPED_TRACE labels any failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(finishedOutput(c.command, c.folder, c.env).find(c.expected), std::string::npos);
    }
}

TEST(PTYSessionSpawn, RefusedRequestsAreSpawnErrorsAndLeaveNothingRunning) {
    // Bad environment keys and a missing folder or shell must all surface as ProcessError with
    // these exact messages.
    struct Case {
        std::string name;
        std::string folder;
        std::map<std::string, std::string> env;
        std::string shell;
        std::string message;
    } cases[] = {
        {"empty key", "/", {{"", "x"}}, "/bin/sh", "invalid environment variable name"},
        {"key with =", "/", {{"A=B", "x"}}, "/bin/sh", "invalid environment variable name"},
        {"key with NUL",
         "/",
         {{std::string("A\0B", 3), "x"}},
         "/bin/sh",
         "invalid environment variable name"},
        {"missing folder",
         "/nonexistent/zelto",
         {},
         "/bin/sh",
         "posix_spawn failed: No such file or directory"},
        {"missing shell",
         "/",
         {},
         "/nonexistent/sh",
         "posix_spawn failed: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PTYSessionOptions options;
        options.shell = c.shell;
        try {
            // Empty callbacks are passed: the call is expected to throw, so there is no session to
            // report anything.
            PTYSession::create(Uuid::random(), "x", "true", c.folder, c.env, AgentAdapter::generic,
                               {}, options);
            // Reached only if create returned instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const TerminalOpenError& e) {
            // Caught before ProcessError, because a failure to open the terminal would hide
            // whether the request itself was refused.
            ADD_FAILURE() << "the terminal, not the command, failed: " << e.what();
        } catch (const ProcessError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(PTYSessionSpawn, ChildSeesOnlyItsTerminalAsDescriptors) {
    // The shell replaces itself with readlink, which opens nothing and prints the target of
    // every descriptor it holds: 0-2 on the terminal, nothing else.
    auto out = finishedOutput("exec readlink $(seq -f '/proc/self/fd/%g' 0 63)");
    // Splits the output into lines by hand. Each line ends in \r\n from the terminal, so the \r is
    // stripped and empty lines are skipped; three links to /dev/pts/N give three lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        // The last piece may have no newline; find gave npos, substr took the rest, and the loop
        // ends here.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Exactly descriptors 0, 1 and 2 may appear; any extra inherited descriptor would add a line.
    // The assert keeps the per-line checks from running on a wrong count.
    ASSERT_EQ(lines.size(), 3u) << out;
    for (const auto& line : lines)
        EXPECT_TRUE(line.starts_with("/dev/pts/")) << line;
}

TEST(PTYSessionSpawn, ChildLeadsItsSessionWithDefaultSignals) {
    // The shell reports whether it leads its session and which signals it has blocked. It reads
    // its mask with builtins: a shell blocks every signal around each fork, so a child that read
    // the shell's status could catch it in that moment.
    auto s =
        start("ps -o sid= -o pgid= -p $$ | awk '{print \"sid=\" $1 \" pgid=\" $2}'; "
              "while read -r key value; do [ \"$key\" = SigBlk: ] && echo \"SigBlk:\t$value\"; "
              "done < /proc/$$/status");
    ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
    const std::string out(asStringView(s.session->scrollback()));
    const std::string pid = std::to_string(s.session->pid());
    // A sid and pgid both equal to the shell's pid mean the shell leads its own session and
    // process group.
    EXPECT_NE(out.find("sid=" + pid + " pgid=" + pid), std::string::npos) << out;
    // Sixteen zero hex digits in SigBlk mean the shell's blocked-signal mask is empty.
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(s.session->ttyName().find("/dev/pts/"), std::string::npos);
}

TEST(PTYSessionTerminal, ResizeIsSeenByTheProgram) {
    // stty size prints rows, then columns. Each read holds the program at a line, so the test can
    // resize between reports.
    auto s = start("stty size; read line; stty size; read line; stty size; read line; stty size");
    // The first report is the starting size: 40 rows by 100 columns.
    ASSERT_TRUE(s.recorder->waitForOutput("40 100"));
    // resize takes columns first, so resize(200, 50) reads back as "50 200". The \r acts as Enter
    // and releases the next read.
    s.session->resize(200, 50);
    s.session->write(bytesFrom("a\r"));
    ASSERT_TRUE(s.recorder->waitForOutput("50 200")) << s.recorder->output();
    // Out-of-range values are clamped rather than refused: -5 columns becomes 0, and 70000 rows
    // becomes 65535, the largest a 16-bit size field holds.
    s.session->resize(-5, 70000);
    s.session->write(bytesFrom("b\r"));
    ASSERT_TRUE(s.recorder->waitForOutput("65535 0")) << s.recorder->output();
    // Back to a normal size, which shows that resizing still works after clamping.
    s.session->resize(80, 24);
    s.session->write(bytesFrom("c\r"));
    ASSERT_TRUE(s.recorder->waitForOutput("24 80"));
    EXPECT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
}

TEST(PTYSessionTerminal, InputReachesTheProgramAndIsEchoed) {
    auto s = start("cat");
    s.session->write(bytesFrom("hello-cat\r"));
    // Once by the terminal's echo, once by cat itself.
    ASSERT_TRUE(s.recorder->waitForOutput("hello-cat\r\nhello-cat\r\n")) << s.recorder->output();
    // In canonical mode the terminal turns this byte into a zero-length read, so cat sees the end
    // of its input and exits.
    s.session->write(Bytes{0x04}); // end of input
    EXPECT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
}

TEST(PTYSessionTerminal, LargeInputToAProgramThatReadsSlowlyArrivesWhole) {
    // 200 KiB is more than the terminal buffers: the rest waits in the session, not in a blocked
    // write, and output keeps flowing meanwhile.
    auto s = start("stty raw -echo; echo ready; sleep 0.3; head -c 204800 | wc -c");
    ASSERT_TRUE(s.recorder->waitForOutput("ready"));
    s.session->write(Bytes(204800, 'x'));
    // If any byte were lost, head would keep waiting and the program would never exit, so this
    // wait would time out.
    ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::exited)) << s.recorder->output();
    EXPECT_NE(s.recorder->output().find("204800"), std::string::npos);
}

TEST(PTYSessionTerminal, InputBeyondThePendingLimitIsDropped) {
    auto options = shOptions();
    // At most 8192 bytes are kept in the session beyond what the terminal has accepted.
    options.pendingWriteLimit = 8192;
    // The program reads nothing at first: the terminal's buffer fills, then the session's queue,
    // and the input beyond both is dropped instead of piling up.
    auto s = start("stty -icanon -echo; echo ready; sleep 1; timeout --foreground 1 cat | wc -c",
                   "/", {}, options);
    // After "ready" the program sleeps 1 s, then reads for at most 1 s. With -icanon, bytes reach
    // cat without waiting for a newline, and --foreground lets timeout's cat keep reading from the
    // terminal.
    ASSERT_TRUE(s.recorder->waitForOutput("ready"));
    // Forty writes of 4096 bytes give 163840 bytes, far more than the terminal buffer plus the
    // 8192-byte queue.
    for (int i = 0; i < 40; ++i)
        s.session->write(Bytes(4096, 'y'));
    ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
    const auto out = s.recorder->output();
    // Looks for the first digit after the five letters of "ready", so wc's count is parsed and not
    // earlier text; stoul stops at the trailing \r.
    const auto digits = out.substr(out.find_first_of("0123456789", out.find("ready") + 5));
    const auto received = std::stoul(digits);
    // At least the queued 8192 bytes must arrive. Fewer than all 163840 shows that the excess was
    // dropped.
    EXPECT_GE(received, 8192u) << out;
    EXPECT_LT(received, 40u * 4096u) << out;
}

TEST(PTYSessionTerminal, AlternateScreenIsTracked) {
    // \033[?1049h enters the alternate screen and \033[?1049l leaves it; each read holds the
    // program between the two steps.
    auto s = start("printf '\\033[?1049h'; read a; printf '\\033[?1049l'; read b");
    ASSERT_TRUE(s.recorder->waitForOutput("\x1B[?1049h"));
    // Checked right after the sequence reaches onOutput, so the session must already have parsed
    // those bytes by the time it hands them on.
    EXPECT_TRUE(s.session->isAlternateScreen());
    s.session->write(bytesFrom("x\r"));
    ASSERT_TRUE(s.recorder->waitForOutput("\x1B[?1049l"));
    EXPECT_FALSE(s.session->isAlternateScreen());
    // The program is left waiting in read b, so it has to be ended here.
    s.session->terminate();
    EXPECT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
}

TEST(PTYSessionTerminal, CatchingUpAWatcherNeverWritesIntoTheProgram) {
    // The program reports the first byte it reads, so a redraw request typed into it shows as
    // "0c" instead of the "71" of the q the test types.
    const std::string reportFirstByte =
        "c=$(dd bs=1 count=1 2>/dev/null | od -An -tx1); printf '\\033[45;110Hfirst:%s' \"$c\"; "
        "sleep 30";
    struct Case {
        std::string name;
        std::string draw;
        bool fullScreen;
    } cases[] = {
        {"full-screen program", "printf '\\033[?1049h\\033[2J\\033[3;5Hmenu-drawn\\033[1;1H'",
         true},
        {"normal screen", "printf 'line one\\r\\nmenu-drawn'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = shOptions();
        options.redrawDelay = std::chrono::hours(1); // no redraw request after the resize below
        // Raw mode with echo off lets dd read the q at once, without echoing it into the output.
        auto s = start("stty raw -echo; " + c.draw + "; " + reportFirstByte, "/", {}, options);
        ASSERT_TRUE(s.recorder->waitForOutput("menu-drawn"));
        // Three calls in a row must each give the same result and send nothing to the program; any
        // byte they sent would be the first byte dd reads.
        for (int i = 0; i < 3; ++i) {
            auto replay = s.session->catchUpReplay();
            // The replay must reach exactly as far into the stream as the output the recorder has
            // received so far.
            EXPECT_EQ(replay.end, s.recorder->output().size());
            if (!c.fullScreen) {
                // On the normal screen the replay is the scrollback itself.
                EXPECT_EQ(replay.bytes, s.session->scrollback());
                continue;
            }
            // The full-screen replay is rebuilt at the initial size and must reproduce the
            // alternate screen with the menu on its third row.
            TerminalScreen shown(PTYSession::kInitialRows, PTYSession::kInitialColumns);
            shown.feed(asStringView(replay.bytes));
            EXPECT_TRUE(shown.isAlternateScreen());
            EXPECT_EQ(shown.rowText(2), "    menu-drawn");
        }
        // Grows the terminal to 50 rows by 120 columns first, so the cursor position 45;110 lies
        // inside the screen.
        s.session->resize(120, 50);
        s.session->write(bytesFrom("q"));
        ASSERT_TRUE(s.recorder->waitForOutput("first:")) << s.recorder->output();
        // Retried because "first:" may arrive in one chunk and the hex digits in a later one.
        EXPECT_TRUE(test::eventually([&] {
            return s.recorder->output().find("first: 71") != std::string::npos;
        })) << s.recorder->output();
        if (c.fullScreen) {
            // The kept screen follows the terminal's size.
            auto replay = s.session->catchUpReplay();
            // Row 45 is index 44, and column 110 leaves 109 blanks before the text, which gives
            // the expected row.
            TerminalScreen shown(50, 120);
            shown.feed(asStringView(replay.bytes));
            EXPECT_EQ(shown.rowText(44), std::string(109, ' ') + "first: 71");
        }
        // Ends the sleep 30 that keeps the program alive.
        s.session->terminate();
        EXPECT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
    }
}

TEST(PTYSessionEnd, ExitGivesExitedAndOneFinishedAttention) {
    auto s = start("echo bye-now; exit 3");
    ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
    ASSERT_TRUE(s.recorder->waitForAttentions(1));
    // Exactly one attention: the agent name given in start as title, with "finished" as body.
    EXPECT_EQ(s.recorder->attentions(), std::vector<std::string>{"test agent: finished"});
    EXPECT_EQ(s.session->status(), AgentStatus::exited);
    EXPECT_NE(std::string(asStringView(s.session->scrollback())).find("bye-now"),
              std::string::npos);
    ASSERT_TRUE(s.session->exitCode());
    // exitCode holds a raw wait status, so the W macros decode it: a normal exit with code 3.
    EXPECT_TRUE(WIFEXITED(*s.session->exitCode()));
    EXPECT_EQ(WEXITSTATUS(*s.session->exitCode()), 3);
    // After the end, input, resizes and terminations change nothing.
    s.session->write(bytesFrom("x"));
    s.session->resize(10, 10);
    s.session->terminate();
    EXPECT_EQ(s.session->status(), AgentStatus::exited);
    // Still one attention, so the terminate after the end sent no second "finished".
    EXPECT_EQ(s.recorder->attentions().size(), 1u);
}

TEST(PTYSessionEnd, OutputWrittenJustBeforeTheEndIsNotLost) {
    // Repeated because losing the tail depends on timing: 30000 bytes of z and then the marker,
    // printed just before the exit.
    for (int i = 0; i < 20; ++i) {
        auto out = finishedOutput("head -c 30000 /dev/zero | tr '\\0' z; echo END-MARK");
        EXPECT_NE(out.find("END-MARK"), std::string::npos) << "run " << i;
    }
}

TEST(PTYSessionOutput, ReadingStopsAtTheMarkAndTheEndWaitsForTheOutputBeyondIt) {
    // The amount of output the session passes on before any allowOutputUntil call.
    constexpr std::size_t kAllowance = AgentTerminal::kInitialOutputAllowance;
    struct Case {
        const char* what;
        std::string command;
        std::size_t total;
    };
    const Case cases[] = {
        // Blocked on its writes at the first mark, so it cannot end before the mark moves.
        {"a program that prints more than it is allowed", "head -c 1000000 /dev/zero | tr '\\0' x",
         1000000},
        // Ends with its output still in the terminal: the end waits for that output.
        {"a program that ends with output left beyond the mark",
         "sleep 0.3; head -c 3000 /dev/zero | tr '\\0' y", 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = start(c.command);
        // A total below the allowance gets a lowered mark of 1000; the million-byte program keeps
        // the allowance as its mark.
        const std::size_t mark = c.total < kAllowance ? 1000 : kAllowance;
        if (mark != kAllowance)
            s.session->allowOutputUntil(mark);
        // 600 ms is past the 0.3 s sleep, so the second program has already written everything and
        // ended by the checks below.
        std::this_thread::sleep_for(600ms);
        // Exactly mark bytes may be delivered, no more.
        EXPECT_EQ(s.recorder->output().size(), mark);
        // No exit code and no exited status yet: the end is held back while output remains beyond
        // the mark.
        EXPECT_FALSE(s.session->exitCode());
        EXPECT_NE(s.session->status(), AgentStatus::exited);
        // 2^40 bytes lies far beyond either total and lifts the mark.
        s.session->allowOutputUntil(std::uint64_t{1} << 40);
        ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
        // All output must be delivered before the exited status is reported.
        EXPECT_EQ(s.recorder->output().size(), c.total);
    }
}

TEST(PTYSessionEnd, TerminateKillsAProgramIgnoringSigtermAfterTheGrace) {
    EXPECT_EQ(PTYSessionOptions{}.killGrace, 3s);
    // trap '' TERM makes the shell ignore SIGTERM. Ignored signals stay ignored across exec, so
    // the sleep children ignore it too.
    auto s = start("trap '' TERM; echo trapped; while :; do sleep 1; done");
    ASSERT_TRUE(s.recorder->waitForOutput("trapped"));
    s.session->terminate();
    ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
    ASSERT_TRUE(s.session->exitCode());
    EXPECT_TRUE(WIFSIGNALED(*s.session->exitCode()));
    // SIGKILL as the cause shows the forced kill after the grace ended the program, not the first
    // signal.
    EXPECT_EQ(WTERMSIG(*s.session->exitCode()), SIGKILL);
}

TEST(PTYSessionEnd, TerminateEndsTheWholeProcessGroup) {
    // The shell starts a background sleep and then waits for it, so it is blocked in wait when
    // terminate runs.
    auto s = start("sleep 100 & echo child=$!; wait");
    ASSERT_TRUE(s.recorder->waitForOutput("child="));
    s.session->terminate();
    ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
    ASSERT_TRUE(s.session->exitCode());
    EXPECT_TRUE(WIFSIGNALED(*s.session->exitCode()));
    // The shell dies of SIGTERM itself, without needing the SIGKILL that follows the grace.
    EXPECT_EQ(WTERMSIG(*s.session->exitCode()), SIGTERM);
}

TEST(PTYSessionStatus, AttentionTimelineWithAFakeClock) {
    // The fake clock moves the quiet time forward without real waiting; the 10 ms interval keeps
    // the status checks quick in real time.
    auto clock = std::make_shared<test::FakeClock>();
    auto options = shOptions();
    options.clock = clock;
    options.statusInterval = 10ms;
    auto s = start("printf 'Continue? (y/n)'; read a; echo done-reading; read b", "/", {}, options);
    ASSERT_TRUE(s.recorder->waitForOutput("(y/n)"));
    // 2.5 s of fake time with no output after the prompt moves the status to waitingInput. The
    // last visible line becomes the attention body.
    clock->advance(2500ms);
    ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::waitingInput));
    ASSERT_TRUE(s.recorder->waitForAttentions(1));
    EXPECT_EQ(s.recorder->attentions()[0], "test agent: Continue? (y/n)");
    // Output sets running at once, before it is handed on.
    s.session->write(bytesFrom("y\r"));
    ASSERT_TRUE(s.recorder->waitForOutput("done-reading"));
    // The reply's output puts the status back to running without raising a new attention.
    EXPECT_EQ(s.session->status(), AgentStatus::running);
    EXPECT_EQ(s.recorder->attentions().size(), 1u);
    s.session->terminate();
    ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
    ASSERT_TRUE(s.recorder->waitForAttentions(2));
    // The second attention is "finished", sent when the program ends.
    EXPECT_EQ(s.recorder->attentions()[1], "test agent: finished");
}

TEST(PTYSessionPreview, LastLineWithoutControlsFromAValidStart) {
    struct Case {
        std::string name;
        std::string command;
        std::optional<std::string> expected;
    } cases[] = {
        {"coloured last line", "printf 'one\\n\\033[1;32mtwo\\033[0m\\n\\n'", "two"},
        {"nothing visible", "printf '\\n \\n'", std::nullopt},
        // A two-byte character cut by the window: the window starts after it, still UTF-8.
        {"window starts inside a character",
         "printf x; i=0; while [ $i -lt 2047 ]; do printf '\\303\\251'; i=$((i+1)); done; "
         "printf '\\n\\303\\251t\\303\\251\\n'",
         "\xC3\xA9t\xC3\xA9"},
        {"not UTF-8 reads as Latin-1", "printf 'caf\\351\\n'", "caf\xC3\xA9"},
    };
    // Each program runs to its end first, so the preview comes from its final output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = start(c.command);
        ASSERT_TRUE(s.recorder->waitForStatus(AgentStatus::exited));
        // Escape sequences are stripped and blank trailing lines skipped. The byte \351 is é in
        // Latin-1 and comes back as its UTF-8 form C3 A9.
        EXPECT_EQ(s.session->previewLine(), c.expected);
    }
}

} // namespace
} // namespace zelto
