/*
 * Tests ProcessRunner, which runs a program from an argument vector and collects its standard
 * output, standard error and exit status or signal. It applies a timeout that asks with SIGTERM
 * first and kills after a grace period. The tests also cover launch, which starts a child in its
 * own session and reaps it without the caller waiting. Requests that exec could not carry exactly
 * are refused with ProcessError. Children start without the caller's stray descriptors, signal
 * mask or ignored signals.
 */
#include "host/base/ProcessRunner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/support/TempDir.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

// Wraps a script in /bin/sh -c so that tests can use redirection, traps and exit codes; the shell
// is named by absolute path, so no PATH lookup is involved.
ProcessRequest shell(const std::string& script) {
    return {.argv = {"/bin/sh", "-c", script}};
}

// exit 3 lands in exitStatus with signal 0, and succeeded() is false for a nonzero status; the run
// of "true", which exits 0, shows the other side.
TEST(ProcessRunner, CollectsBothStreamsAndTheExitStatus) {
    auto r = ProcessRunner::run(shell("printf out; printf err >&2; exit 3"));
    EXPECT_EQ(r.standardOutput, "out");
    EXPECT_EQ(r.standardError, "err");
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.succeeded());

    auto ok = ProcessRunner::run({.argv = {"true"}}); // found on PATH
    EXPECT_TRUE(ok.succeeded());
}

// printf reuses its "%s|" format for every remaining argument, so each one comes back followed by
// "|", and the empty last argument gives the final "||". The quoting and shell characters arrive
// untouched because no shell parses them.
TEST(ProcessRunner, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    auto r = ProcessRunner::run(
        {.argv = {"printf", "%s|", "a b", "$(id)", "; rm -rf /nothing", "`x`", "*", ""}});
    EXPECT_EQ(r.standardOutput, "a b|$(id)|; rm -rf /nothing|`x`|*||");
}

// The request adds ZELTO_TEST_A and replaces HOME, while PATH still comes from this process. The
// expected folder goes through canonical() because the directory the child reports has its
// symlinks resolved.
TEST(ProcessRunner, EnvironmentIsInheritedWithOverridesAndWorkingDirectoryApplies) {
    auto dir = std::filesystem::temp_directory_path();
    ProcessRequest request = shell("printf '%s,%s,%s,' \"$ZELTO_TEST_A\" \"$HOME\" \"$PATH\"; pwd");
    request.environment = {{"ZELTO_TEST_A", "one two"}, {"HOME", "/nowhere"}};
    request.workingDirectory = dir;
    auto r = ProcessRunner::run(request);
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    EXPECT_EQ(r.standardOutput,
              "one two,/nowhere," + path + "," + std::filesystem::canonical(dir).string() + "\n");
}

// Whether a variable the host keeps for itself reaches no child while one the request sets does.
bool keptVariableReachesNoChild() {
    ::setenv("ZELTO_TEST_OWN", "host only", 1);
    ::setenv("ZELTO_TEST_SHARED", "everyone", 1);
    // Registered after setenv: the plain run's env output must not hold the kept name at all while
    // the shared one passes through, and the second run shows that an explicit request entry still
    // reaches the child.
    ProcessRunner::keepFromChildren("ZELTO_TEST_OWN");
    ProcessRequest plain;
    plain.argv = {"/usr/bin/env"};
    ProcessRequest asked = plain;
    asked.environment = {{"ZELTO_TEST_OWN", "asked for"}};
    const std::string seen = ProcessRunner::run(plain).standardOutput;
    const std::string seenAsked = ProcessRunner::run(asked).standardOutput;
    return seen.find("ZELTO_TEST_OWN") == std::string::npos &&
           seen.find("ZELTO_TEST_SHARED=everyone\n") != std::string::npos &&
           seenAsked.find("ZELTO_TEST_OWN=asked for\n") != std::string::npos;
}

// A variable the host set for itself alone reaches no child; one the request sets still does.
// Process-wide and for good, so it runs in a fresh copy of this program.
TEST(ProcessRunnerDeathTest, AVariableKeptFromChildrenReachesNone) {
    // The "threadsafe" style runs the death test in a freshly started copy of the test program, so
    // the process-wide keepFromChildren registration never reaches the other tests; std::_Exit
    // hands the result back as the exit code.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(keptVariableReachesNoChild() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessRunner, RefusesRequestsThatCannotBePassedFaithfully) {
    struct Case {
        const char* name;
        ProcessRequest request;
    };
    // Each case holds something that exec cannot carry as given: no program, an empty program
    // name, a NUL that would end a C string early, or an environment key that is empty or contains
    // '=' and so would be read back as a different variable.
    const std::vector<Case> cases = {
        {"no argv", {}},
        {"empty program", {.argv = {""}}},
        {"NUL in an argument", {.argv = {"true", std::string("a\0b", 3)}}},
        {"'=' in a key", {.argv = {"true"}, .environment = {{"A=B", "x"}}}},
        {"empty key", {.argv = {"true"}, .environment = {{"", "x"}}}},
        {"NUL in a key", {.argv = {"true"}, .environment = {{std::string("A\0B", 3), "x"}}}},
        {"NUL in a value", {.argv = {"true"}, .environment = {{"A", std::string("x\0y", 3)}}}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(ProcessRunner::run(c.request), ProcessError) << c.name;
        EXPECT_THROW(ProcessRunner::launch(c.request), ProcessError) << c.name;
    }
}

TEST(ProcessRunner, AProgramThatCannotStartIsReported) {
    try {
        ProcessRunner::run({.argv = {"zelto-no-such-program-anywhere"}});
        FAIL() << "expected ProcessError";
    } catch (const ProcessError& e) {
        // The error keeps the errno from posix_spawn together with its text; the absolute path
        // that does not exist fails the same way.
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_EQ(std::string(e.what()), "posix_spawn failed: No such file or directory");
    }
    EXPECT_THROW(ProcessRunner::run({.argv = {"/nonexistent/bin/tool"}}), ProcessError);
}

// trap '' TERM leaves SIGTERM ignored, and an ignored disposition survives the exec into sleep.
// The child therefore ends only by SIGKILL, about 2.2 s in (2 s plus the 200 ms grace), and a
// signal death reports an exitStatus of -1.
TEST(ProcessRunner, AChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
    // The deadline is the only clock here: it leaves a loaded machine's shell ample time to set
    // its trap and print before it comes.
    ProcessRequest request = shell("trap '' TERM; printf started; exec sleep 60");
    request.timeout = 2s;
    request.killGrace = 200ms;
    auto r = ProcessRunner::run(request);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_EQ(r.standardOutput, "started"); // output before the deadline is kept
}

// The TERM trap exits with 7 well inside the 30 s grace, so timedOut is set but the result is an
// ordinary exit with signal 0; this holds only if SIGTERM comes first and SIGKILL never does.
TEST(ProcessRunner, TheDeadlineAsksPolitelyFirst) {
    ProcessRequest request =
        shell("trap 'printf terminated; exit 7' TERM; while :; do sleep 1; done");
    request.timeout = 2s; // the trap is set long before
    request.killGrace = 30s;
    auto r = ProcessRunner::run(request);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 7);
    EXPECT_EQ(r.standardOutput, "terminated");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsIsDrainedAndCanBeCapped) {
    // Three and two million bytes are far more than a pipe buffer holds, so both streams must be
    // drained together; reading one to the end first would leave the child blocked writing the
    // other.
    auto r = ProcessRunner::run(shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput.size(), 3000000u);
    EXPECT_EQ(r.standardError.size(), 2000000u);
    EXPECT_FALSE(r.outputTruncated);

    ProcessRequest capped = shell("head -c 100000 /dev/zero");
    // Only the first 1000 of the 100,000 bytes are kept, and outputTruncated is set; the rest must
    // still be read and dropped, or head would block and never exit 0.
    capped.outputLimit = 1000;
    auto c = ProcessRunner::run(capped);
    EXPECT_TRUE(c.succeeded()); // the child was not blocked by the cap
    EXPECT_EQ(c.standardOutput.size(), 1000u);
    EXPECT_TRUE(c.outputTruncated);
}

TEST(ProcessRunner, ABackgroundGrandchildHoldingThePipeDoesNotHoldTheCaller) {
    // The backgrounded sleep inherits the output pipe and keeps it open for 30 s after the shell
    // exits. The run must return when the shell exits, well before the 20 s timeout, rather than
    // wait for end of file.
    ProcessRequest request = shell("sleep 30 & echo done");
    request.timeout = 20s;
    auto r = ProcessRunner::run(request);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.standardOutput, "done\n");
}

TEST(ProcessRunner, TheChildSeesNoDescriptorOfOursAboveTwo) {
    // Descriptors opened without close-on-exec, as a careless library might.
    std::vector<int> leaky;
    for (int i = 0; i < 4; ++i)
        leaky.push_back(::open("/dev/null", O_RDONLY));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    leaky.push_back(pipeFds[0]);
    leaky.push_back(pipeFds[1]);

    // ls lists its own /proc/self/fd, one "N -> target" line per open descriptor.
    auto r = ProcessRunner::run({.argv = {"ls", "-l", "/proc/self/fd/"}});
    for (int fd : leaky)
        ::close(fd);
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    std::istringstream lines(r.standardOutput);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue; // "total 0"
        auto before = line.substr(0, arrow);
        // The descriptor number is the last word before the arrow.
        int fd = std::stoi(before.substr(before.rfind(' ') + 1));
        std::string target = line.substr(arrow + 4);
        ++seen;
        // Above 2 only ls's own handle on the directory it is listing.
        if (fd > 2) {
            EXPECT_TRUE(target.ends_with("/fd")) << line;
        } else if (fd == 0) {
            // The child's standard input is /dev/null.
            EXPECT_EQ(target, "/dev/null");
        }
    }
    EXPECT_GE(seen, 3);
}

// SIGUSR1 is blocked and SIGUSR2 ignored in the caller; both are restored right after the run so
// that later tests see the usual state.
TEST(ProcessRunner, TheChildStartsWithAnEmptySignalMaskAndDefaultDispositions) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &previous);

    auto r = ProcessRunner::run({.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

    sigaction(SIGUSR2, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::istringstream lines(r.standardOutput);
    std::string blocked, ignored;
    ASSERT_TRUE(std::getline(lines, blocked));
    ASSERT_TRUE(std::getline(lines, ignored));
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    ASSERT_TRUE(ignored.starts_with("SigIgn:\t"));
    // The classic signals 1-31 all start at their default. (The C library keeps its two private
    // real-time signals ignored in spawned children; nothing of ours can change that.)
    auto ignoredMask = std::stoull(ignored.substr(8), nullptr, 16);
    // Bit n-1 stands for signal n, so 0x7FFFFFFF covers signals 1 to 31; an inherited ignore of
    // SIGUSR2 (signal 12) would show as 0x800.
    EXPECT_EQ(ignoredMask & 0x7FFFFFFFull, 0u) << ignored;
}

TEST(ProcessRunner, LaunchedProgramsRunDetachedAndAreReaped) {
    test::TempDir dir("zelto-launch");
    auto pidFile = dir.path() / "pid";
    // The child writes its pid and its session id (field 6 of its stat line) to a temporary name
    // and then renames it, so the reader never sees half a line.
    ProcessRunner::launch(shell("echo $$ \"$(cut -d' ' -f6 /proc/$$/stat)\" > '" +
                                pidFile.string() + ".tmp' && mv '" + pidFile.string() + ".tmp' '" +
                                pidFile.string() + "'"));
    pid_t pid = 0;
    pid_t session = 0;
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    // launch returns without waiting, so the test polls for up to 20 s; pid stays 0 until the file
    // can be read.
    while (!pid && std::chrono::steady_clock::now() < giveUp) {
        std::ifstream in(pidFile);
        in >> pid >> session;
        if (!pid)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(session, pid); // a session of its own
    // Reaped: the pid disappears entirely (a zombie would still answer kill 0).
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
} // namespace zelto
