#pragma once
// The console user from logind: the owner of the active session on seat0. A greeter (display
// manager login screen) on seat0 counts as nobody. A machine without any seat (a server, a
// container, CI) has no console to hand around, so the process's own user counts as the console
// user there, and the host keeps its port.
//
// Threads: `consoleUser` and `observe` from any thread; the first handler starts the watcher
// thread ("zelto.console"), which calls the handler. One lock guards the handler and the watcher's
// start; the destructor stops the watcher and must not run on it.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/base/Guarded.h"
#include "host/platform/ConsoleUserSource.h"

namespace zelto {

// A descriptor that becomes readable when logind's state may have changed.
class LoginMonitor {
public:
    virtual ~LoginMonitor() = default;
    virtual int fd() const = 0;
    // Consumes the pending readiness (call after fd() polled readable).
    virtual void flush() = 0;
};

// The questions the console-user rule asks of the system; real sd-login by default, replaced in
// tests.
struct LoginBackend {
    struct Session {
        uid_t uid = 0;
        std::string sessionClass; // "user", "greeter", "lock-screen", ...
    };

    // Number of seats; 0 or a negative errno when there are none or logind keeps no state.
    std::function<int()> seatCount;
    // The active session of seat0, or nullopt.
    std::function<std::optional<Session>()> seat0ActiveSession;
    // The login name of a uid from the password database, or nullopt.
    std::function<std::optional<std::string>(uid_t)> userName;
    // The uid this process runs as.
    std::function<uid_t()> processUid;
    // A change monitor, or nullptr when changes cannot be watched.
    std::function<std::unique_ptr<LoginMonitor>()> openMonitor;

    static LoginBackend system();
};

class LogindConsoleUser final : public ConsoleUserSource {
public:
    LogindConsoleUser();
    explicit LogindConsoleUser(LoginBackend backend);
    // Stops and joins the watcher thread. Must not run on the watcher thread (i.e. not from
    // inside the change handler).
    ~LogindConsoleUser() override;

    LogindConsoleUser(const LogindConsoleUser&) = delete;
    LogindConsoleUser& operator=(const LogindConsoleUser&) = delete;

    std::optional<std::string> consoleUser() const override;
    // The first non-empty handler starts the watcher thread ("zelto.console"); it reports each
    // change of consoleUser() relative to the answer it saw when the watch began.
    void observe(ChangeHandler onChange) override;

private:
    void watch(std::unique_ptr<LoginMonitor> monitor, std::optional<std::string> last);

    LoginBackend backend_;
    mutable Mutex mutex_;
    ChangeHandler handler_ ZELTO_GUARDED_BY(mutex_);
    bool watching_ ZELTO_GUARDED_BY(mutex_) = false;
    // An eventfd that wakes the watcher for shutdown: set under mutex_ before the watcher starts,
    // then only read.
    int stopFd_ = -1;
    std::thread watcher_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
