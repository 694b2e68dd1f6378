/*
 * Tests LogindConsoleUser through a LoginBackend made of callbacks that FakeLogin serves. Its
 * monitor is a non-blocking pipe, and the test writes to that pipe to stand for logind's state
 * changing. consoleUser() answers at once from the backend. observe() installs a handler, and the
 * tests expect it to be called from another thread with the new user, once per change of user.
 * Recorder and FakeLogin's read counter both wait on condition variables with a ten-second bound,
 * so a missed call fails the test rather than hanging it. The last test compares the real backend
 * with loginctl's output.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/linux/LogindConsoleUser.h"

namespace zelto {
namespace {

using Session = LoginBackend::Session;

// A monitor whose descriptor the test makes readable by writing to a pipe.
class PipeMonitor final : public LoginMonitor {
public:
    // Takes ownership of the pipe's read end and closes it on destruction; the write end belongs
    // to FakeLogin.
    explicit PipeMonitor(int readFd) : readFd_(readFd) {}
    ~PipeMonitor() override { ::close(readFd_); }
    int fd() const override { return readFd_; }
    // Drains every pending byte. Because the descriptor is non-blocking, read returns -1 once the
    // pipe is empty instead of blocking.
    void flush() override {
        char buffer[64];
        while (::read(readFd_, buffer, sizeof buffer) > 0) {
        }
    }

private:
    int readFd_;
};

// What the fake logind answers; changed by the test under a lock.
struct FakeLogin {
    // Guards the fields the backend callbacks read, since those may run on the watcher thread
    // while the test edits them.
    std::mutex mutex;
    // The seatCount answer. The table shows that 0 and a negative error such as -ENOENT both make
    // the source fall back to the process's own user.
    int seats = 1;
    std::optional<Session> active;
    std::map<uid_t, std::string> users{{0, "root"}, {1000, "alice"}, {1001, "bob"}};
    uid_t self = 1000;
    int pipeWrite = -1;
    bool canMonitor = true;
    std::condition_variable readCv;
    // Incremented under the mutex and announced through readCv, so a test can wait until the
    // watcher has taken another round.
    std::size_t sessionReads = 0; // how often the session was asked for, by anyone

    // Every callback captures this, so the FakeLogin must outlive any source built from the
    // returned backend.
    LoginBackend backend() {
        LoginBackend b;
        b.seatCount = [this] {
            std::lock_guard lock(mutex);
            return seats;
        };
        b.seat0ActiveSession = [this] {
            std::lock_guard lock(mutex);
            ++sessionReads;
            readCv.notify_all();
            return active;
        };
        b.userName = [this](uid_t uid) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            auto it = users.find(uid);
            if (it == users.end())
                return std::nullopt;
            return it->second;
        };
        b.processUid = [this] {
            std::lock_guard lock(mutex);
            return self;
        };
        // Returning nullptr stands for a system where no monitor can be opened. O_NONBLOCK keeps
        // flush() from blocking, and the write end is kept for poke().
        b.openMonitor = [this]() -> std::unique_ptr<LoginMonitor> {
            if (!canMonitor)
                return nullptr;
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
                return nullptr;
            pipeWrite = fds[1];
            return std::make_unique<PipeMonitor>(fds[0]);
        };
        return b;
    }

    // Changes the state, then wakes the watcher as logind's files changing would.
    void change(std::function<void(FakeLogin&)> edit) {
        {
            std::lock_guard lock(mutex);
            edit(*this);
        }
        poke();
    }
    void poke() {
        const char byte = 1;
        // One byte makes the read end readable, which is all the watcher needs to wake.
        ASSERT_EQ(::write(pipeWrite, &byte, 1), 1);
    }
    std::size_t reads() {
        std::lock_guard lock(mutex);
        return sessionReads;
    }
    // Returns false after ten seconds without n reads, so callers can turn a stuck watcher into an
    // assertion failure.
    bool waitForReads(std::size_t n) {
        std::unique_lock lock(mutex);
        return readCv.wait_for(lock, std::chrono::seconds(10), [&] { return sessionReads >= n; });
    }
    // Changes the state and returns once the watcher has read it and finished that round: it
    // reads again on a further wake-up only after the round that saw the change is over.
    void changeAndSettle(std::function<void(FakeLogin&)> edit) {
        const std::size_t before = reads();
        change(std::move(edit));
        ASSERT_TRUE(waitForReads(before + 1));
        poke();
        ASSERT_TRUE(waitForReads(before + 2));
    }
    ~FakeLogin() {
        // Only the write end is closed here; PipeMonitor closes the read end.
        if (pipeWrite >= 0)
            ::close(pipeWrite);
    }
};

// Collects handler calls and lets the test wait for the n-th one.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::optional<std::string>> calls;

    // Records a copy of each reported user under the lock and wakes waitFor().
    ConsoleUserSource::ChangeHandler handler() {
        return [this](const std::optional<std::string>& user) {
            std::lock_guard lock(mutex);
            calls.push_back(user);
            cv.notify_all();
        };
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
    }
    std::vector<std::optional<std::string>> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

TEST(LogindConsoleUser, AnswersFromSeat0) {
    struct Case {
        const char* what;
        int seats;
        std::optional<Session> active;
        uid_t self;
        std::optional<std::string> expected;
    };
    // Greeter sessions and uids without a name count as nobody, while a lock-screen session still
    // belongs to its user. With no seats, the active session is ignored and the process uid's name
    // is used.
    const Case cases[] = {
        {"user session on seat0", 1, Session{1001, "user"}, 1000, "bob"},
        {"the process's own user on seat0", 2, Session{1000, "user"}, 1000, "alice"},
        {"a locked session still owns the console", 1, Session{1000, "lock-screen"}, 1000, "alice"},
        {"greeter is nobody", 1, Session{0, "greeter"}, 1000, std::nullopt},
        {"no active session is nobody", 1, std::nullopt, 1000, std::nullopt},
        {"unknown uid is nobody", 1, Session{4242, "user"}, 1000, std::nullopt},
        {"no seats: the process's own user", 0, std::nullopt, 1000, "alice"},
        {"no logind state: the process's own user", -ENOENT, std::nullopt, 1001, "bob"},
        {"no seats and no passwd entry", 0, std::nullopt, 4242, std::nullopt},
        {"no seats ignores a stale session", 0, Session{1001, "user"}, 1000, "alice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLogin login;
        login.seats = c.seats;
        login.active = c.active;
        login.self = c.self;
        // Each case gets its own FakeLogin and source, so no state carries over between cases.
        LogindConsoleUser source(login.backend());
        EXPECT_EQ(source.consoleUser(), c.expected);
    }
}

TEST(LogindConsoleUser, EmptyUserNameIsNobody) {
    FakeLogin login;
    // An empty name is treated as nobody, both on the seat0 path and on the process's own-user
    // path.
    login.users[1000] = "";
    login.active = Session{1000, "user"};
    EXPECT_EQ(LogindConsoleUser(login.backend()).consoleUser(), std::nullopt);
    login.seats = 0;
    EXPECT_EQ(LogindConsoleUser(login.backend()).consoleUser(), std::nullopt);
}

TEST(LogindConsoleUser, ReportsEachChangeOnceWithTheNewUser) {
    FakeLogin login;
    login.active = Session{1000, "user"};
    Recorder recorder;
    LogindConsoleUser source(login.backend());
    source.observe(recorder.handler());

    // A wake-up without a change reports nothing; the next real change is the first call.
    login.poke();
    login.change([](FakeLogin& l) { l.active = Session{0, "greeter"}; });
    ASSERT_TRUE(recorder.waitFor(1));
    login.change([](FakeLogin& l) { l.active = Session{1001, "user"}; });
    ASSERT_TRUE(recorder.waitFor(2));
    // No wait here: whichever of these two states the watcher sees first, the lock screen keeps
    // the same user and must not produce a call of its own.
    login.change([](FakeLogin& l) { l.active = Session{1001, "lock-screen"}; }); // same user
    login.change([](FakeLogin& l) { l.active = Session{1000, "user"}; });
    ASSERT_TRUE(recorder.waitFor(3));

    const std::vector<std::optional<std::string>> expected = {std::nullopt, "bob", "alice"};
    EXPECT_EQ(recorder.snapshot(), expected);
}

TEST(LogindConsoleUser, ReplacedHandlerGetsLaterChangesAndEmptyHandlerSilences) {
    FakeLogin login;
    login.active = Session{1000, "user"};
    Recorder first, second;
    LogindConsoleUser source(login.backend());
    source.observe(first.handler());
    login.change([](FakeLogin& l) { l.active = Session{1001, "user"}; });
    ASSERT_TRUE(first.waitFor(1));

    source.observe(second.handler());
    login.change([](FakeLogin& l) { l.active = Session{1000, "user"}; });
    ASSERT_TRUE(second.waitFor(1));
    // Once replaced, the first handler gets no further calls.
    EXPECT_EQ(first.snapshot().size(), 1u);
    EXPECT_EQ(second.snapshot().front(), std::optional<std::string>("alice"));

    // A null handler silences reporting. changeAndSettle then lets the change be fully handled
    // before the next handler is installed, so the second handler's next call is the later change
    // and not this one.
    source.observe(nullptr);
    login.changeAndSettle([](FakeLogin& l) { l.active = std::nullopt; });
    source.observe(second.handler()); // the watcher keeps running; the change above went unheard
    login.change([](FakeLogin& l) { l.active = Session{1001, "user"}; });
    ASSERT_TRUE(second.waitFor(2));
    EXPECT_EQ(second.snapshot().back(), std::optional<std::string>("bob"));
}

TEST(LogindConsoleUser, WithoutAMonitorStaysSilentAndStillAnswers) {
    FakeLogin login;
    // Without a monitor, observe() gets nothing to watch; the test expects no calls even after the
    // source is destroyed.
    login.canMonitor = false;
    login.active = Session{1000, "user"};
    Recorder recorder;
    {
        LogindConsoleUser source(login.backend());
        source.observe(recorder.handler());
        // No watcher is running, so changing the state without the lock does not race.
        login.active = Session{1001, "user"};
        EXPECT_EQ(source.consoleUser(), std::optional<std::string>("bob"));
    }
    EXPECT_TRUE(recorder.snapshot().empty());
}

// One line of a command's output, without its newline ("" when it fails).
std::string firstLine(const std::string& command) {
    std::string out;
    // Standard error is discarded, so a failing command yields empty output rather than noise.
    // fgets keeps at most 255 characters of the first line.
    if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, p))
            out = buffer;
        ::pclose(p);
    }
    // Strips a trailing CR/LF so the output can be compared with the source's answers and reused
    // in a command line.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(LogindConsoleUser, RealBackendOnThisMachine) {
    LogindConsoleUser source;
    const passwd* self = ::getpwuid(::getuid());
    ASSERT_NE(self, nullptr);
    // Mirrors the fake cases: with no seats, the answer is the process's own user.
    if (LoginBackend::system().seatCount() <= 0) {
        EXPECT_EQ(source.consoleUser(), std::optional<std::string>(self->pw_name));
    } else {
        // A seat exists: the user logind's own tool shows on seat0's active session, unless that
        // is the login screen or nobody is there.
        const std::string session = firstLine("loginctl show-seat seat0 -p ActiveSession --value");
        std::optional<std::string> expected;
        // An empty session means nobody is active on seat0; a greeter session also leaves the
        // expected user empty.
        if (!session.empty() &&
            firstLine("loginctl show-session " + session + " -p Class --value") != "greeter")
            expected = firstLine("loginctl show-session " + session + " -p Name --value");
        EXPECT_EQ(source.consoleUser(), expected);
    }
    Recorder recorder;
    // No expectation is set on the recorder; this only checks that the watch starts and that
    // tearing the source down completes.
    source.observe(recorder.handler()); // starts a watch when logind keeps state; joins cleanly
}

} // namespace
} // namespace zelto
