#pragma once
// The host's user accounts and sessions: who owns the console, listing accounts, switching to
// one, unlocking the console session and checking passwords. Passwords pass through these calls
// only; they are never logged or kept.
//
// Threads: every call from any thread. The account, switch, unlock and credential calls block
// the calling queue (they may take seconds); callers run them off the queues that must stay
// responsive (user lists on "zelto.users", password checks one at a time on "zelto.passwords").
// The console-user handler runs on the console source's watcher thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/Bytes.h"

namespace zelto {

class ConsoleUserSource;

class UserSessionManager {
public:
    // How the host makes its manager: from who owns the console (none: nobody does).
    using Factory =
        std::function<std::shared_ptr<UserSessionManager>(std::shared_ptr<ConsoleUserSource>)>;

    struct Account {
        std::uint32_t uid = 0;
        std::string username;
        std::string fullName;
        bool isLoggedIn = false; // the account has a login session
        bool isActive = false;   // the account owns the console
    };

    struct SwitchOutcome {
        enum class Kind { switched, unavailable, failed };
        Kind kind = Kind::unavailable;
        std::string message; // the reason, for `failed`

        static SwitchOutcome switched() { return {Kind::switched, {}}; }
        static SwitchOutcome unavailable() { return {Kind::unavailable, {}}; }
        static SwitchOutcome failed(std::string why) { return {Kind::failed, std::move(why)}; }
    };

    virtual ~UserSessionManager() = default;

    // The console user's short name; nothing when nobody owns the console. Any thread.
    virtual std::optional<std::string> consoleUser() = 0;
    // Calls `onChange` with the new console user whenever it changes (on the watcher's thread;
    // the receiver hops to its own queue). A source that cannot watch never calls it.
    virtual void observeConsoleUser(std::function<void(std::optional<std::string>)> onChange) = 0;

    // The regular accounts, in the order of the user list.
    virtual std::vector<Account> accounts() = 0;
    // The account picture as PNG, or nothing.
    virtual std::optional<Bytes> avatarPNG(const std::string& username) = 0;
    // A synchronous switch to the session of that user.
    virtual SwitchOutcome switchToUser(std::uint32_t uid) = 0;
    // Whether some process holds secure keyboard input.
    virtual bool secureInputActive() = 0;
    // How an unlock ended.
    enum class UnlockOutcome {
        unlocked,
        passwordRejected, // the system's authentication did not accept the password
        nothingLocked,    // that user has no locked session
        notPossible,      // the host cannot unlock here at all
    };

    // Unlocks the console session with the password.
    virtual UnlockOutcome attemptUnlock(const std::string& password) = 0;
    // After a switch to `uid`: unlocks that user's session with the user's password. Managers
    // without per-user sessions unlock the console session.
    virtual UnlockOutcome attemptUnlockAfterSwitch(std::uint32_t uid, const std::string& password) {
        (void)uid;
        return attemptUnlock(password);
    }
    // Whether the password is right for that user.
    virtual bool verifyCredentials(const std::string& username, const std::string& password) = 0;
};

} // namespace zelto
