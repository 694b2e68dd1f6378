/*
 * Implements the user-session manager over injected facilities; `Dependencies::system` wires the
 * real ones (password database, utmpx records, file reading, tool running, a sleeping clock).
 * Account listing merges password entries with login records and the console user, and switching,
 * unlocking and unlock-after-switch look accounts up afresh on every call. Password checks all
 * pass through `checkPassword`, which holds `checkTurn_` and keeps `nextCheck_` so a failure
 * delays the next check for every caller. Unlocking confirms a locked session exists before any
 * password is checked.
 */
#include "host/services/system/SystemUserSessionManager.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <exception>
#include <thread>

#include "host/base/Guarded.h"
#include "host/base/Log.h"
#include "host/base/PasswordDatabase.h"
#include "host/base/ProcessRunner.h"

namespace zelto {
namespace {

// Files larger than this are not read at all, and the reader returns nothing.
constexpr std::size_t kMaxPictureFile = 8u * 1024 * 1024;

// The login records are walked through a process-wide cursor.
Mutex& loginRecordsMutex() {
    // A function-local static, built on first use; that construction is thread-safe in C++11 and
    // later.
    static Mutex m;
    return m;
}

std::set<std::string> readLoginRecords() {
    // Held from setutxent to endutxent, so two walks cannot move the shared cursor under each
    // other.
    LockGuard lock(loginRecordsMutex());
    // A set, so a user logged in on several terminals appears once.
    std::set<std::string> names;
    ::setutxent();
    while (const utmpx* record = ::getutxent()) {
        // Only live user sessions count; login, boot and dead-process records are skipped.
        if (record->ut_type != USER_PROCESS)
            continue;
        // ut_user need not be NUL-terminated when the name fills the field, so strnlen bounds it.
        const std::string name(record->ut_user, ::strnlen(record->ut_user, sizeof record->ut_user));
        if (!name.empty())
            names.insert(name);
    }
    ::endutxent();
    return names;
}

std::optional<Bytes> readRegularFile(const std::string& path) {
    // Non-blocking, so a FIFO put where a picture is expected cannot hold the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<Bytes> result;
    // fstat runs on the descriptor already open, so the checks apply to the file actually read.
    // Directories, FIFOs, devices and oversized files give nothing.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= kMaxPictureFile) {
        Bytes bytes(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or an error stops the loop; a file that shrank after fstat yields its
            // shorter contents through the resize below.
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        result = std::move(bytes);
    }
    ::close(fd);
    // An empty regular file gives empty Bytes rather than nothing; `avatarFrom` treats both alike.
    return result;
}

int runToolStatus(const std::vector<std::string>& argv) {
    try {
        ProcessRequest request;
        request.argv = argv;
        // A tool is given ten seconds.
        request.timeout = std::chrono::seconds(10);
        return ProcessRunner::run(request).exitStatus;
    } catch (const ProcessError&) {
        // Any ProcessError becomes -1, which `switchToUser` treats like every other nonzero
        // status.
        return -1;
    }
}

// A login name that can safely become part of a file path.
bool isPlainName(const std::string& name) {
    // The two-character string keeps the NUL, which a plain C literal would end at, so names
    // containing NUL are refused. For example, "alice" passes, while "../root" and ".." do not.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

} // namespace

SystemUserSessionManager::Dependencies SystemUserSessionManager::Dependencies::system(
    std::shared_ptr<ConsoleUserSource> console, std::shared_ptr<LoginSessions> sessions,
    std::shared_ptr<PasswordChecker> passwords, std::shared_ptr<DisplayControl> display,
    std::shared_ptr<ImageTranscoder> images) {
    Dependencies d;
    d.console = std::move(console);
    d.sessions = std::move(sessions);
    d.passwords = std::move(passwords);
    d.display = std::move(display);
    d.images = std::move(images);
    d.passwdEntries = allPasswdEntries;
    d.loggedInNames = readLoginRecords;
    d.readFile = readRegularFile;
    d.runStatus = runToolStatus;
    // The real wait blocks the calling thread, which is why queued password checks hold their
    // caller.
    d.waitUntil = [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); };
    d.now = [] { return std::chrono::steady_clock::now(); };
    d.processUid = ::getuid();
    return d;
}

SystemUserSessionManager::SystemUserSessionManager(Dependencies deps) : deps_(std::move(deps)) {
    // A missing clock is filled in, since `checkPassword` calls `now` unconditionally.
    if (!deps_.now)
        deps_.now = [] { return std::chrono::steady_clock::now(); };
}

std::optional<std::string> SystemUserSessionManager::consoleUser() {
    return deps_.console ? deps_.console->consoleUser() : std::nullopt;
}

void SystemUserSessionManager::observeConsoleUser(
    std::function<void(std::optional<std::string>)> onChange) {
    // Without a console source the callback is never registered or called.
    if (!deps_.console)
        return;
    // An empty `onChange` is tolerated here rather than called.
    deps_.console->observe([onChange = std::move(onChange)](const std::optional<std::string>& u) {
        if (onChange)
            onChange(u);
    });
}

std::vector<UserSessionManager::Account> SystemUserSessionManager::accounts() {
    // Both snapshots are taken once per listing, so every account is judged against the same
    // moment.
    const auto loggedIn = deps_.loggedInNames();
    const auto console = consoleUser();
    std::vector<Account> accounts;
    std::set<std::string> seen;
    for (const auto& entry : deps_.passwdEntries()) {
        // Several name services may list the same account; the first one counts.
        if (!isListedAccount(entry) || !seen.insert(entry.name).second)
            continue;
        accounts.push_back(Account{entry.uid, entry.name, fullNameOf(entry),
                                   loggedIn.count(entry.name) > 0,
                                   console.has_value() && *console == entry.name});
    }
    // The result is in `sortAccounts`' order, not the password database's.
    sortAccounts(accounts);
    return accounts;
}

std::optional<PasswdEntry> SystemUserSessionManager::entryNamed(const std::string& username) {
    for (auto& entry : deps_.passwdEntries())
        if (entry.name == username)
            return entry;
    return std::nullopt;
}

std::optional<Bytes> SystemUserSessionManager::avatarFrom(const std::string& path) {
    const auto file = deps_.readFile(path);
    if (!file || file->empty() || !deps_.images)
        return std::nullopt;
    // The source size is decoded first because `avatarSize` derives the target size from it.
    const auto size = deps_.images->size(*file);
    if (!size)
        return std::nullopt;
    auto png = deps_.images->png(*file, avatarSize(*size));
    // A PNG over the limit counts as no picture, so the next candidate is tried.
    if (!png || png->size() > kAvatarMaxBytes)
        return std::nullopt;
    return png;
}

std::optional<Bytes> SystemUserSessionManager::avatarPNG(const std::string& username) {
    // Checked before the name is joined into any path below.
    if (!isPlainName(username))
        return std::nullopt;
    // Tried in order, and the first that yields a PNG wins. For "alice" these are the icon named
    // in …/users/alice, then …/icons/alice, then her home's .face.
    std::vector<std::string> candidates;
    const std::string userFile = deps_.accountsServiceDir + "/users/" + username;
    if (auto text = deps_.readFile(userFile)) {
        if (auto icon = accountsServiceIcon(asStringView(*text)))
            candidates.push_back(*icon);
    }
    candidates.push_back(deps_.accountsServiceDir + "/icons/" + username);
    if (auto entry = entryNamed(username); entry && !entry->home.empty())
        candidates.push_back(entry->home + "/.face");
    for (const auto& path : candidates)
        if (auto png = avatarFrom(path))
            return png;
    return std::nullopt;
}

UserSessionManager::SwitchOutcome SystemUserSessionManager::switchToUser(std::uint32_t uid) {
    std::optional<Account> target;
    // The loop does not stop at a match, so if a uid is listed twice the last one is kept.
    for (auto& account : accounts())
        if (account.uid == uid)
            target = std::move(account);
    if (!target)
        return SwitchOutcome::failed("uid " + std::to_string(uid) + " is not a listed account");

    if (deps_.sessions) {
        std::optional<std::string> session;
        try {
            session = seatSessionOf(deps_.sessions->sessions(), uid);
        } catch (const LoginSessionError&) {
            // No login manager: the display manager may still switch.
        }
        // An existing session is activated; if activation fails, that failure is returned and the
        // display manager is not tried.
        if (session) {
            try {
                deps_.sessions->activate(*session);
                return SwitchOutcome::switched();
            } catch (const LoginSessionError& e) {
                return SwitchOutcome::failed(e.what());
            }
        }
    }
    // No session of that user yet: the display manager opens its greeter for the user.
    const int status = deps_.runStatus({deps_.dmTool, "switch-to-user", target->username});
    return status == 0 ? SwitchOutcome::switched() : SwitchOutcome::unavailable();
}

bool SystemUserSessionManager::secureInputActive() {
    // False when there is no display facility.
    return deps_.display && deps_.display->keyboardGrabbedElsewhere();
}

UserSessionManager::UnlockOutcome
SystemUserSessionManager::attemptUnlock(const std::string& password) {
    // The host user is the first password entry with the process's uid; with none, unlocking is
    // not possible.
    for (const auto& entry : deps_.passwdEntries())
        if (entry.uid == deps_.processUid)
            return unlockSessionOf(entry.uid, entry.name, password);
    return UnlockOutcome::notPossible;
}

UserSessionManager::UnlockOutcome
SystemUserSessionManager::attemptUnlockAfterSwitch(std::uint32_t uid, const std::string& password) {
    // Only accounts this manager lists can be unlocked this way.
    for (const auto& account : accounts())
        if (account.uid == uid)
            return unlockSessionOf(uid, account.username, password);
    return UnlockOutcome::notPossible;
}

UserSessionManager::UnlockOutcome
SystemUserSessionManager::unlockSessionOf(std::uint32_t uid, const std::string& username,
                                          const std::string& password) {
    if (!deps_.sessions)
        return UnlockOutcome::notPossible;
    std::string session;
    try {
        // A failed session lookup or lock query is caught below as "not possible", before any
        // password is checked or delayed.
        const auto id = sessionOf(deps_.sessions->sessions(), uid);
        // Nothing to unlock: no password is checked, nothing is typed anywhere.
        if (!id || !deps_.sessions->isLocked(*id))
            return UnlockOutcome::nothingLocked;
        session = *id;
    } catch (const LoginSessionError&) {
        return UnlockOutcome::notPossible;
    }
    // Every verdict is handled, and only "valid" goes on to unlock.
    switch (checkPassword(username, password)) {
    case PasswordChecker::Verdict::valid:
        break;
    case PasswordChecker::Verdict::invalid:
        return UnlockOutcome::passwordRejected;
    case PasswordChecker::Verdict::unavailable:
        return UnlockOutcome::notPossible;
    }
    try {
        deps_.sessions->unlock(session);
        return UnlockOutcome::unlocked;
    } catch (const LoginSessionError& e) {
        Log::app.error("system command failed (%s): %s", "UnlockSession", e.what());
        return UnlockOutcome::notPossible;
    }
}

bool SystemUserSessionManager::verifyCredentials(const std::string& username,
                                                 const std::string& password) {
    return checkPassword(username, password) == PasswordChecker::Verdict::valid;
}

PasswordChecker::Verdict SystemUserSessionManager::checkPassword(const std::string& username,
                                                                 const std::string& password) {
    // Held through the whole check, including both waits, so concurrent checks run strictly one
    // after another.
    LockGuard turn(checkTurn_);
    if (deps_.now() < nextCheck_)
        deps_.waitUntil(nextCheck_);
    // Taken after any wait, so a refusal is delayed from when its own check began.
    const auto started = deps_.now();
    const auto verdict = deps_.passwords ? deps_.passwords->check(username, password)
                                         : PasswordChecker::Verdict::unavailable;
    switch (verdict) {
    case PasswordChecker::Verdict::valid:
        return verdict;
    case PasswordChecker::Verdict::unavailable:
        // Not a wrong password: the host cannot check this user's password at all.
        Log::auth.error("password check unavailable for user %s", Log::escape(username).c_str());
        return verdict;
    case PasswordChecker::Verdict::invalid:
        break;
    }
    // For example, a check starting at 0 s that fails at 0.3 s answers at 2.5 s and sets the next
    // start to 2.8 s; the next caller then waits above. Valid and unavailable verdicts skip both
    // steps and leave `nextCheck_` as it was.
    nextCheck_ = deps_.now() + kFailedCheckDelay;
    deps_.waitUntil(started + kFailedCheckDelay);
    return verdict;
}

} // namespace zelto
