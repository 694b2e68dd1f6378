#pragma once
// The host's user accounts and sessions on a Linux system: accounts from the password database,
// who is logged in from the login records, who owns the console from the console-user source,
// pictures from AccountsService or ~/.face, switching through the login manager (or the display
// manager's `dm-tool`), unlocking through a password check followed by the login manager's
// unlock, and password checks through the system's authentication stack.
//
// Only accounts this manager lists can be switched to. A failed password check (wrong password
// or unknown user alike) answers no sooner than kFailedCheckDelay after it began, so the time
// taken does not tell which. Guessing is slowed for the whole host, whichever client guesses:
// password checks run one at a time, and the next one after a failure starts no sooner than
// kFailedCheckDelay after it. Passwords are never logged, and copies made here are wiped.
//
// Threads: every call runs on the caller's thread and blocks it (tools, the bus, PAM); calls may
// run concurrently, except password checks, which take turns (callers queue them on one service
// queue, so waiting checks hold no thread each).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "host/base/Guarded.h"
#include "host/platform/ConsoleUserSource.h"
#include "host/platform/DisplayControl.h"
#include "host/platform/ImageTranscoder.h"
#include "host/platform/LoginSessions.h"
#include "host/platform/PasswordChecker.h"
#include "host/services/system/UserAccountRules.h"
#include "host/services/system/UserSessionManager.h"

namespace zelto {

inline constexpr std::chrono::milliseconds kFailedCheckDelay{2500};

class SystemUserSessionManager final : public UserSessionManager {
public:
    struct Dependencies {
        std::shared_ptr<ConsoleUserSource> console;
        std::shared_ptr<LoginSessions> sessions;
        std::shared_ptr<PasswordChecker> passwords;
        std::shared_ptr<DisplayControl> display;
        std::shared_ptr<ImageTranscoder> images;
        // The password database, in its order.
        std::function<std::vector<PasswdEntry>()> passwdEntries;
        // Login names that have a user-process login record.
        std::function<std::set<std::string>()> loggedInNames;
        // A regular file's contents (at most a few MiB), or nothing.
        std::function<std::optional<Bytes>(const std::string& path)> readFile;
        // Runs a tool to its end; its exit status, or -1 when it could not be started.
        std::function<int(const std::vector<std::string>&)> runStatus;
        // Blocks until that time.
        std::function<void(std::chrono::steady_clock::time_point)> waitUntil;
        std::function<std::chrono::steady_clock::time_point()> now;
        uid_t processUid = 0;
        // The display manager's switch tool (LightDM), found on PATH.
        std::string dmTool = "dm-tool";
        std::string accountsServiceDir = "/var/lib/AccountsService";

        // The real system behind each facility given.
        static Dependencies system(std::shared_ptr<ConsoleUserSource> console,
                                   std::shared_ptr<LoginSessions> sessions,
                                   std::shared_ptr<PasswordChecker> passwords,
                                   std::shared_ptr<DisplayControl> display,
                                   std::shared_ptr<ImageTranscoder> images);
    };

    explicit SystemUserSessionManager(Dependencies deps);

    std::optional<std::string> consoleUser() override;
    void observeConsoleUser(std::function<void(std::optional<std::string>)> onChange) override;
    std::vector<Account> accounts() override;
    std::optional<Bytes> avatarPNG(const std::string& username) override;
    SwitchOutcome switchToUser(std::uint32_t uid) override;
    bool secureInputActive() override;
    // Unlocks the host user's session when it is locked and the password is the host user's.
    UnlockOutcome attemptUnlock(const std::string& password) override;
    // The same for a listed account's session, with that account's password.
    UnlockOutcome attemptUnlockAfterSwitch(std::uint32_t uid, const std::string& password) override;
    bool verifyCredentials(const std::string& username, const std::string& password) override;

private:
    std::optional<PasswdEntry> entryNamed(const std::string& username);
    std::optional<Bytes> avatarFrom(const std::string& path);
    UnlockOutcome unlockSessionOf(std::uint32_t uid, const std::string& username,
                                  const std::string& password);
    // The authentication stack's verdict, one check at a time for the whole host; a refusal is
    // answered no sooner than kFailedCheckDelay after its check began.
    PasswordChecker::Verdict checkPassword(const std::string& username,
                                           const std::string& password);

    Dependencies deps_;
    Mutex checkTurn_; // held for a whole password check
    std::chrono::steady_clock::time_point nextCheck_ ZELTO_GUARDED_BY(checkTurn_){};
};

} // namespace zelto
