/*
 * Reports the user who owns the active session on seat0, or the process's own user when there are
 * no seats, by asking a LoginBackend that system() wires to sd-login and the password database.
 * observe() stores a handler and, on its first non-empty call, opens a change monitor and an
 * eventfd and starts watch() on its own thread. watch() polls both descriptors and re-runs
 * consoleUser() after each monitor wake, calling the handler only when the answer changed. The
 * destructor clears the handler, signals the eventfd and joins before closing it.
 */
#include "host/platform/linux/LogindConsoleUser.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/PasswordDatabase.h"

namespace zelto {
namespace {

// Owns one sd_login_monitor, released on destruction; fd() and flush() pass straight through to
// it.
class SdLoginMonitor final : public LoginMonitor {
public:
    explicit SdLoginMonitor(sd_login_monitor* m) : monitor_(m) {}
    ~SdLoginMonitor() override { sd_login_monitor_unref(monitor_); }
    int fd() const override { return sd_login_monitor_get_fd(monitor_); }
    void flush() override { sd_login_monitor_flush(monitor_); }

private:
    sd_login_monitor* monitor_;
};

std::optional<std::string> passwdName(uid_t uid) {
    auto entry = passwdEntryOfUid(uid);
    if (!entry)
        return std::nullopt;
    // Moves the name out of the looked-up entry.
    return std::move(entry->name);
}

} // namespace

LoginBackend LoginBackend::system() {
    LoginBackend b;
    b.seatCount = [] { return sd_get_seats(nullptr); };
    b.seat0ActiveSession = []() -> std::optional<Session> {
        char* session = nullptr;
        uid_t uid = 0;
        // A failed lookup, or one that yields no session id, means seat0 has no active session.
        if (sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr)
            return std::nullopt;
        char* sessionClass = nullptr;
        const int rc = sd_session_get_class(session, &sessionClass);
        // The session id is only needed for the class lookup. A failed class lookup leaves
        // sessionClass empty, which consoleUser() does not treat as a greeter.
        std::free(session);
        Session s;
        s.uid = uid;
        if (rc >= 0 && sessionClass != nullptr)
            s.sessionClass = sessionClass;
        std::free(sessionClass);
        return s;
    };
    b.userName = passwdName;
    b.processUid = [] { return ::getuid(); };
    b.openMonitor = []() -> std::unique_ptr<LoginMonitor> {
        sd_login_monitor* m = nullptr;
        // No category: seat, session, user and machine changes all wake the watcher; a change of
        // the active session is recorded in the seat files.
        if (sd_login_monitor_new(nullptr, &m) < 0 || m == nullptr)
            return nullptr;
        return std::make_unique<SdLoginMonitor>(m);
    };
    return b;
}

LogindConsoleUser::LogindConsoleUser() : LogindConsoleUser(LoginBackend::system()) {}

LogindConsoleUser::LogindConsoleUser(LoginBackend backend) : backend_(std::move(backend)) {}

LogindConsoleUser::~LogindConsoleUser() {
    int stopFd = -1;
    {
        LockGuard lock(mutex_);
        handler_ = nullptr;
        // Clearing handler_ under the lock means any change the watcher finds from here on calls
        // nothing.
        stopFd = stopFd_;
    }
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        // Writing 1 makes the eventfd readable, so the watcher's poll sees fds[1] and returns.
        [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
        watcher_.join();
    }
    // Closed only after the join, so the watcher never polls a closed descriptor.
    if (stopFd >= 0)
        ::close(stopFd);
}

std::optional<std::string> LogindConsoleUser::consoleUser() const {
    if (backend_.seatCount() <= 0) {
        // No seats at all: nothing is on screen anywhere, so the process's own user counts.
        auto own = backend_.userName(backend_.processUid());
        if (!own || own->empty())
            return std::nullopt;
        return own;
    }
    const auto session = backend_.seat0ActiveSession();
    if (!session || session->sessionClass == "greeter")
        return std::nullopt;
    auto name = backend_.userName(session->uid);
    if (!name || name->empty())
        return std::nullopt;
    return name;
}

void LogindConsoleUser::observe(ChangeHandler onChange) {
    LockGuard lock(mutex_);
    handler_ = std::move(onChange);
    // Later calls only replace the handler. watching_ is set before the monitor opens, so a failed
    // open or eventfd is never retried.
    if (watching_ || !handler_)
        return;
    watching_ = true;
    auto monitor = backend_.openMonitor ? backend_.openMonitor() : nullptr;
    if (!monitor)
        return; // cannot watch: stay silent
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0)
        return;
    // The starting answer is taken here, so the first report is a change relative to it. The
    // thread starts under mutex_ only after stopFd_ is valid.
    watcher_ = std::thread(&LogindConsoleUser::watch, this, std::move(monitor), consoleUser());
}

void LogindConsoleUser::watch(std::unique_ptr<LoginMonitor> monitor,
                              std::optional<std::string> last) {
    ::pthread_setname_np(::pthread_self(), "zelto.console");
    for (;;) {
        // Index 0 is the monitor and index 1 the stop eventfd; -1 waits without a timeout.
        pollfd fds[2] = {{monitor->fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A stop request wins over a pending change.
        if (fds[1].revents != 0)
            return;
        // A broken monitor descriptor ends watching for good, with no further handler calls.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return;
        if (fds[0].revents == 0)
            continue;
        // Flushing before re-reading means a change arriving after the flush wakes poll again.
        monitor->flush();
        auto now = consoleUser();
        if (now == last)
            continue;
        last = now;
        ChangeHandler handler;
        {
            LockGuard lock(mutex_);
            // The handler is copied under the lock and called after releasing it, so it runs
            // without holding mutex_.
            handler = handler_;
        }
        if (handler)
            handler(now);
    }
}

} // namespace zelto
